/*
 * Converts stored messages to request messages and then repairs the resulting list.
 * toRequestMessage handles one message at a time and tries its richest form first: tool data, then
 * new attachments, stored attachments, stored images and finally plain text. Stored JSON that does
 * not decode moves the message on to the next form instead of failing the request. cleanHistory
 * works on the finished list, first marking the tool calls that have a later result and then
 * copying what may stay.
 */
#include "chat/history.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "chat/attachments.h"

namespace quenlo::chat {
namespace {

constexpr std::string_view kImageUnsupported = "当前模型不支持图片输入，请加载支持视觉的模型（如 llava 系列）";
constexpr std::string_view kAudioUnsupported = "当前模型不支持音频输入，请加载支持音频的模型（如 whisper 系列）";

// The texts "[]" and "null" are JSON for nothing stored, so they count as absent just like an
// empty column.
bool storedListPresent(const std::string& text) { return !text.empty() && text != "[]" && text != "null"; }

std::vector<llm::ToolCall> decodeToolCalls(const std::string& text) {
  if (text.empty()) return {};
  try {
    return nlohmann::json::parse(text).get<std::vector<llm::ToolCall>>();
  } catch (const nlohmann::json::exception&) {
    return {};  // an unreadable call degrades the message to plain text
  }
}

std::vector<std::string> decodeImages(const std::string& text) {
  try {
    auto images = nlohmann::json::parse(text).get<std::vector<std::string>>();
    std::erase_if(images, [](const std::string& url) { return url.empty(); });
    return images;
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

// The request form of a user message from its stored attachments, when they decode.
std::optional<llm::ChatMessage> fromStoredAttachments(const store::Message& message, const std::string& text,
                                                      const llm::ModelCapabilities& caps) {
  if (!storedListPresent(message.Attachments)) return std::nullopt;
  auto attachments = decodeAttachments(message.Attachments);
  if (!attachments || attachments->empty()) return std::nullopt;
  // One unsupported attachment reduces the whole message to its text. Returning a message here,
  // and not nullopt, also keeps the caller from trying the stored images.
  if (!checkAttachmentsSupported(*attachments, caps)) return llm::NewTextMessage(message.Role, text);
  return buildMessageFromAttachments(message.Role, text, *attachments);
}

std::optional<llm::ChatMessage> fromStoredImages(const store::Message& message, const std::string& text,
                                                 const llm::ModelCapabilities& caps) {
  // Here nullopt means that the caller falls through to plain text.
  if (!caps.image_input || !storedListPresent(message.Images)) return std::nullopt;
  auto images = decodeImages(message.Images);
  if (images.empty()) return std::nullopt;
  return llm::NewVisionMessage(message.Role, text.empty() ? "." : text, images);
}

bool hasToolCalls(const llm::ChatMessage& message) { return message.role == "assistant" && !message.tool_calls.empty(); }

}  // namespace

Status checkAttachmentsSupported(const std::vector<Attachment>& attachments, const llm::ModelCapabilities& caps) {
  for (const auto& attachment : attachments) {
    if (attachment.Type == "image" && !caps.image_input) return fail(std::string(kImageUnsupported));
    if (attachment.Type == "audio" && !caps.audio_input) return fail(std::string(kAudioUnsupported));
  }
  return {};
}

bool hasStoredMedia(const store::Message& message) {
  return storedListPresent(message.Images) || storedListPresent(message.Attachments);
}

llm::ChatMessage toRequestMessage(const store::Message& message, bool isLast, const NewTurn& turn,
                                  const llm::ModelCapabilities& caps) {
  if (message.Role == "tool") {
    auto tool = llm::NewTextMessage("tool", message.Content);
    tool.tool_call_id = message.ToolCallID;
    return tool;
  }
  if (message.Role == "assistant") {
    // Calls that are missing or cannot be decoded leave the list empty, and the message then takes
    // the plain-text return at the end.
    if (auto calls = decodeToolCalls(message.ToolCalls); !calls.empty()) {
      auto assistant = llm::NewTextMessage("assistant", message.Content);
      assistant.tool_calls = std::move(calls);
      return assistant;
    }
  }
  const bool user = message.Role == "user";
  std::string text = isLast && user ? turn.text : message.Content;
  // The replacement happens before any form is chosen, so a media-only message has text even when
  // the model can't take its media.
  if (user && text.empty() && hasStoredMedia(message)) text = kDescribeImageText;
  // New attachments win over the stored ones. They are not checked against the capabilities here;
  // buildLLMMessages does that before it converts anything.
  if (user && isLast && !turn.attachments.empty()) return buildMessageFromAttachments(message.Role, text, turn.attachments);
  if (user) {
    if (auto built = fromStoredAttachments(message, text, caps)) return std::move(*built);
    if (auto built = fromStoredImages(message, text, caps)) return std::move(*built);
  }
  return llm::NewTextMessage(message.Role, std::move(text));
}

std::vector<llm::ChatMessage> cleanHistory(std::vector<llm::ChatMessage> history) {
  auto start = std::ranges::find_if(history, [](const auto& m) { return m.role == "user" || m.role == "system"; });
  // When there is neither a user nor a system message, start is the end and the whole history
  // goes.
  history.erase(history.begin(), start);

  // IDs answered by a tool message at or after each position, walking backwards.
  std::vector<bool> answered(history.size(), false);
  std::set<std::string> laterResults;
  // Walking backwards means that laterResults holds only IDs from behind the current position. A
  // result at index 4 answers a call at index 3, while one at index 2 does not.
  for (size_t i = history.size(); i-- > 0;) {
    const auto& message = history[i];
    if (hasToolCalls(message)) {
      answered[i] = std::ranges::any_of(message.tool_calls, [&](const auto& call) { return laterResults.contains(call.id); });
    }
    if (message.role == "tool") laterResults.insert(message.tool_call_id);
  }

  std::vector<llm::ChatMessage> kept;
  kept.reserve(history.size());
  for (size_t i = 0; i < history.size(); ++i) {
    auto& message = history[i];
    if (hasToolCalls(message) && !answered[i]) continue;
    if (message.role == "tool" && (kept.empty() || !hasToolCalls(kept.back()))) continue;
    if (message.role == "assistant" && !kept.empty() && kept.back().role == "assistant") {
      // The newer answer takes the older one's place, so user, A1, A2 becomes user, A2. The
      // comparison is with the kept list, so answers that became neighbours through a dropped
      // message are merged too.
      kept.back() = std::move(message);
      continue;
    }
    kept.push_back(std::move(message));
  }
  return kept;
}

}  // namespace quenlo::chat
