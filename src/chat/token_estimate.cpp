/*
 * Estimates tokens from text length and media type, for stored messages as well as for request
 * messages. Both paths add up their texts and media and then pass through withMessageOverhead, so
 * they share one fixed cost per message. The language decides the text formula and is detected
 * from the text itself. Attachments are counted from their stored JSON, with a keyword search as
 * the fallback when it does not decode as a list.
 */
#include "chat/token_estimate.h"

#include <algorithm>

#include "chat/text_util.h"
#include "common/utf8.h"

namespace quenlo::chat {
namespace {

// The "zh" formula gives 1 for an empty text, so absent fields are left out here instead of adding
// a token each.
int64_t countIfPresent(std::string_view text, std::string_view language) {
  return text.empty() ? 0 : estimateTokensByLang(text, language);
}

// A message with nothing countable still costs 11, not 10.
int64_t withMessageOverhead(int64_t tokens) { return std::max<int64_t>(tokens + kPerMessageTokens, 11); }

// The text of a request message: a text content, or the first text part of a list.
std::string textOf(const llm::ChatMessage& message) {
  if (auto text = std::get_if<std::string>(&message.content)) return *text;
  if (auto parts = std::get_if<std::vector<llm::ContentPart>>(&message.content)) {
    for (const auto& part : *parts) {
      // Later text parts are not counted, while mediaTokens goes through the whole list.
      if (part.type == "text") return part.text;
    }
  }
  if (auto raw = std::get_if<llm::Json>(&message.content); raw && raw->is_array()) {
    for (const auto& item : *raw) {
      if (item.is_object() && item.value("type", "") == "text") {
        auto text = item.find("text");
        return text != item.end() && text->is_string() ? text->get<std::string>() : "";
      }
    }
  }
  return {};
}

int64_t mediaTokensForType(std::string_view type) {
  if (type == "image_url") return kImageTokens;
  if (type == "input_audio") return kAudioTokens;
  return 0;
}

int64_t mediaTokens(const llm::ChatMessage& message) {
  int64_t tokens = 0;
  if (auto parts = std::get_if<std::vector<llm::ContentPart>>(&message.content)) {
    for (const auto& part : *parts) tokens += mediaTokensForType(part.type);
  }
  if (auto raw = std::get_if<llm::Json>(&message.content); raw && raw->is_array()) {
    for (const auto& item : *raw) {
      if (item.is_object()) tokens += mediaTokensForType(item.value("type", ""));
    }
  }
  return tokens;
}

}  // namespace

// One Chinese character is enough to switch the whole text: "hello 你" has 7 code points and counts
// as 2 * 7 + 1 = 15 tokens.
std::string detectLanguage(std::string_view text) { return hasChineseCharacter(text) ? "zh" : "en"; }

int64_t estimateTokensByLang(std::string_view text, std::string_view language) {
  if (language == "zh") return 2 * static_cast<int64_t>(utf8::count_code_points(text)) + 1;
  // Adding 2 rounds the division up: 10 bytes give 12 / 3 = 4 tokens.
  return (static_cast<int64_t>(text.size()) + 2) / 3;
}

int64_t estimateMessageTokens(const store::Message* message) {
  if (message == nullptr) return 0;
  // The language of the content is applied to the other fields too, whatever they hold themselves.
  auto language = detectLanguage(message->Content);
  int64_t tokens = countIfPresent(message->Content, language) +
                   countIfPresent(message->ToolCalls, language) +
                   countIfPresent(message->SearchResults, language) +
                   countIfPresent(message->ThinkingContent, language);
  if (!message->Images.empty()) {
    // One image per comma-separated entry (a data URL holds a comma of its own).
    auto commas = std::count(message->Images.begin(), message->Images.end(), ',');
    tokens += kImageTokens * (commas + 1);
  }
  tokens += estimateAttachmentTokensFromJSON(message->Attachments);
  return withMessageOverhead(tokens);
}

int64_t estimateChatMessageTokens(const llm::ChatMessage& message) {
  auto text = textOf(message);
  int64_t tokens = countIfPresent(text, detectLanguage(text)) + mediaTokens(message);
  for (const auto& call : message.tool_calls) {
    // A call is measured by its encoded JSON, so its name, arguments and field names all count,
    // each call with a language of its own.
    auto encoded = llm::Json(call).dump();
    tokens += estimateTokensByLang(encoded, detectLanguage(encoded));
  }
  return withMessageOverhead(tokens);
}

int64_t estimateMessagesTokens(const std::vector<llm::ChatMessage>& messages) {
  int64_t total = 0;
  for (const auto& message : messages) total += estimateChatMessageTokens(message);
  return total;
}

int64_t EstimateAttachmentTokensWithData(std::string_view type, std::string_view data) {
  auto kind = utf8::to_lower(type);
  if (kind == "text") return data.empty() ? 0 : estimateTokensByLang(data, detectLanguage(data)) + kDocumentAttachmentExtra;
  if (kind == "pdf") {
    if (data.empty()) return 0;
    // Four base64 characters carry three bytes. 4000 characters make 3000 bytes, then 3000 / 4 * 3
    // / 2 = 1125, and 1145 with the extra. The integer divisions run from left to right, so
    // reordering them changes the result.
    int64_t decodedBytes = static_cast<int64_t>(data.size()) * 3 / 4;
    return decodedBytes / 4 * 3 / 2 + kDocumentAttachmentExtra;
  }
  if (kind == "audio") return kAudioTokens;
  if (kind == "image") return kImageTokens;
  if (kind == "video") return kVideoTokens;
  return 0;
}

int64_t estimateAttachmentTokensFromJSON(const std::string& attachmentsText) {
  if (attachmentsText.empty()) return 0;
  try {
    auto parsed = llm::Json::parse(attachmentsText);
    if (parsed.is_array()) {
      int64_t tokens = 0;
      for (const auto& item : parsed) {
        // One bad entry drops the sum so far: the throw lands in the catch below and the whole
        // text goes to the keyword search.
        if (!item.is_object()) throw llm::Json::other_error::create(501, "attachment is not an object", &item);
        tokens += EstimateAttachmentTokensWithData(item.value("type", ""), item.value("data", ""));
      }
      return tokens;
    }
    if (parsed.is_null()) return 0;
  } catch (const llm::Json::exception&) {
  }
  // Reached for text that is not JSON, for JSON that is neither a list nor null, and for lists
  // that failed to decode. The costliest kind is looked for first, so a text naming both video and
  // image counts 5000.
  auto lower = utf8::to_lower(attachmentsText);
  if (lower.find("video") != std::string::npos) return kVideoTokens;
  if (lower.find("audio") != std::string::npos) return kAudioTokens;
  if (lower.find("image") != std::string::npos) return kImageTokens;
  return kUnknownAttachmentTokens;
}

}  // namespace quenlo::chat
