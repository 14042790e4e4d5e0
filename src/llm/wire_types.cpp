/*
 * Converts chat requests to JSON and replies back from it. On the way out, a request writes its
 * messages, which write their content parts and tool calls through the overloads here. On the way
 * in, a streamed chunk and a complete response share the same message decoder, one for its deltas
 * and the other for its messages. Decoding is lenient about absent members but throws on content
 * of an unusable type. The New... helpers build messages whose content is a plain text or typed
 * parts.
 */
#include "llm/wire_types.h"

#include "llm/json_read.h"

namespace quenlo::llm {
namespace {

// Reads a member when present and not null; a value of the wrong type throws, which the
// decoders' callers turn into "undecodable".

std::optional<SSEUsage> read_usage(const Json& j) {
  // A missing, null or otherwise non-object usage gives an empty optional, so "not reported" stays
  // distinct from zero tokens.
  auto usage = j.find("usage");
  if (usage == j.end() || !usage->is_object()) return std::nullopt;
  SSEUsage u;
  read_member(*usage, "prompt_tokens", u.prompt_tokens);
  read_member(*usage, "completion_tokens", u.completion_tokens);
  read_member(*usage, "total_tokens", u.total_tokens);
  return u;
}

Content read_content(const Json& j) {
  auto it = j.find("content");
  if (it == j.end() || it->is_null()) return nullptr;
  if (it->is_string()) return it->get<std::string>();
  // A list is kept as raw JSON instead of typed parts, so members that ContentPart does not know
  // survive being decoded and written again.
  if (it->is_array()) return *it;
  throw nlohmann::json::type_error::create(302, "content must be a text or a list", nullptr);
}

}  // namespace

// Handles both list forms: typed parts built in the program and raw JSON from the decoder. An
// image followed by {"type":"text","text":"hi"} gives "hi"; null content, or a list without a text
// part, gives an empty string.
std::string ChatMessage::ContentString() const {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  if (const auto* parts = std::get_if<std::vector<ContentPart>>(&content)) {
    for (const auto& part : *parts) {
      if (part.type == "text") return part.text;
    }
    return "";
  }
  if (const auto* generic = std::get_if<Json>(&content); generic && generic->is_array()) {
    for (const auto& item : *generic) {
      if (!item.is_object()) continue;
      auto type = item.find("type");
      if (type == item.end() || !type->is_string() || *type != "text") continue;
      auto text = item.find("text");
      // The first text item decides: if its text is missing or not a string, the result is empty
      // and later items are not tried.
      return text != item.end() && text->is_string() ? text->get<std::string>() : "";
    }
  }
  return "";
}

void to_json(Json& j, const ContentPart& part) {
  // The text key is written for image and audio parts too, where it is normally empty.
  j = Json{{"type", part.type}, {"text", part.text}};
  if (part.image_url) j["image_url"] = Json{{"url", part.image_url->url}};
  if (part.input_audio) {
    j["input_audio"] = Json{{"data", part.input_audio->data}, {"format", part.input_audio->format}};
  }
}

void to_json(Json& j, const ToolCall& call) {
  // The arguments go out as a string holding JSON text, not as a nested object, unlike a tool
  // definition's parameters below.
  j = Json{{"index", call.index},
           {"id", call.id},
           {"type", call.type},
           {"function", Json{{"name", call.function.name}, {"arguments", call.function.arguments}}}};
}

void to_json(Json& j, const ToolDefinition& tool) {
  j = Json{{"type", tool.type},
           {"function", Json{{"name", tool.function.name},
                             {"description", tool.function.description},
                             {"parameters", tool.function.parameters}}}};
}

void to_json(Json& j, const ChatMessage& message) {
  j = Json{{"role", message.role}};
  // The content key is written for whichever alternative is held: nullptr becomes null, typed
  // parts go through the ContentPart overload, and raw JSON is copied as it is.
  std::visit([&](const auto& content) { j["content"] = content; }, message.content);
  if (!message.reasoning_content.empty()) j["reasoning_content"] = message.reasoning_content;
  if (!message.tool_calls.empty()) j["tool_calls"] = message.tool_calls;
  if (!message.tool_call_id.empty()) j["tool_call_id"] = message.tool_call_id;
}

void to_json(Json& j, const ChatCompletionRequest& r) {
  j = Json{{"model", r.model}, {"messages", r.messages}, {"stream", r.stream}};
  // Zero means "not set" for these numbers: a top_k of 40 is sent, while 0 leaves the key out.
  if (r.max_tokens != 0) j["max_tokens"] = r.max_tokens;
  if (r.temperature != 0) j["temperature"] = r.temperature;
  if (r.top_p != 0) j["top_p"] = r.top_p;
  if (r.top_k != 0) j["top_k"] = r.top_k;
  if (r.repeat_penalty != 0) j["repeat_penalty"] = r.repeat_penalty;
  if (!r.reasoning.empty()) j["reasoning"] = r.reasoning;
  if (r.reasoning_budget != 0) j["reasoning_budget_tokens"] = r.reasoning_budget;
  if (r.reasoning_control) j["reasoning_control"] = true;
  if (!r.tools.empty()) j["tools"] = r.tools;
  // The field can hold any JSON value, so its kind is checked first; the default empty object is
  // left out.
  if (r.chat_template_kwargs.is_object() && !r.chat_template_kwargs.empty()) {
    j["chat_template_kwargs"] = r.chat_template_kwargs;
  }
  // Presence decides here, not the value: options with include_usage false are still sent.
  if (r.stream_options) j["stream_options"] = Json{{"include_usage", r.stream_options->include_usage}};
  if (!r.lora.empty()) {
    Json lora = Json::array();
    for (const auto& adapter : r.lora) lora.push_back(Json{{"id", adapter.id}, {"scale", adapter.scale}});
    j["lora"] = std::move(lora);
  }
}

// A streamed fragment may bring just an index and a piece of the arguments; id and name then stay
// empty in a fresh ToolCall.
void from_json(const Json& j, ToolCall& call) {
  read_member(j, "index", call.index);
  read_member(j, "id", call.id);
  read_member(j, "type", call.type);
  if (auto function = j.find("function"); function != j.end() && function->is_object()) {
    read_member(*function, "name", call.function.name);
    read_member(*function, "arguments", call.function.arguments);
  }
}

void from_json(const Json& j, ChatMessage& message) {
  read_member(j, "role", message.role);
  // Assigned even when the key is missing, so the content then becomes null rather than keeping an
  // earlier value.
  message.content = read_content(j);
  read_member(j, "reasoning_content", message.reasoning_content);
  read_member(j, "tool_calls", message.tool_calls);
  read_member(j, "tool_call_id", message.tool_call_id);
}

// Choices are appended, so the chunk passed in should be empty; decoding into a used one would
// keep its old choices.
void from_json(const Json& j, SSEChunk& chunk) {
  read_member(j, "id", chunk.id);
  if (auto choices = j.find("choices"); choices != j.end() && choices->is_array()) {
    for (const auto& item : *choices) {
      SSEChoice choice;
      read_member(item, "index", choice.index);
      read_member(item, "delta", choice.delta);
      // A null or missing finish_reason leaves the optional empty, which marks a choice still in
      // progress.
      if (auto finish = item.find("finish_reason"); finish != item.end() && finish->is_string()) {
        choice.finish_reason = finish->get<std::string>();
      }
      chunk.choices.push_back(std::move(choice));
    }
  }
  // Read apart from the choices, so a chunk with an empty choices list and a usage of 12 prompt
  // and 3 completion tokens still delivers its counts.
  chunk.usage = read_usage(j);
}

void from_json(const Json& j, ChatCompletionResponse& response) {
  read_member(j, "id", response.id);
  if (auto choices = j.find("choices"); choices != j.end() && choices->is_array()) {
    for (const auto& item : *choices) {
      Choice choice;
      read_member(item, "index", choice.index);
      read_member(item, "message", choice.message);
      read_member(item, "finish_reason", choice.finish_reason);
      response.choices.push_back(std::move(choice));
    }
  }
  response.usage = read_usage(j);
}

ChatMessage NewTextMessage(std::string role, std::string text) {
  return ChatMessage{.role = std::move(role), .content = std::move(text)};
}

ChatMessage NewMultimodalMessage(std::string role, std::string text,
                                 const std::vector<std::string>& image_urls,
                                 const std::vector<InputAudio>& audios) {
  std::vector<ContentPart> parts;
  // The text part comes first and is added even when empty, so ContentString() on the result
  // returns exactly this text. Images follow, then audio, in the order given.
  parts.push_back({.type = "text", .text = std::move(text)});
  for (const auto& url : image_urls) parts.push_back({.type = "image_url", .image_url = ImageURL{url}});
  for (const auto& audio : audios) parts.push_back({.type = "input_audio", .input_audio = audio});
  return ChatMessage{.role = std::move(role), .content = std::move(parts)};
}

ChatMessage NewVisionMessage(std::string role, std::string text,
                             const std::vector<std::string>& image_urls) {
  return NewMultimodalMessage(std::move(role), std::move(text), image_urls, {});
}

ChatMessage NewAudioMessage(std::string role, std::string text,
                            const std::vector<InputAudio>& audios) {
  return NewMultimodalMessage(std::move(role), std::move(text), {}, audios);
}

}  // namespace quenlo::llm
