/*
 * Reads the JSON body of a chat completion call into a ChatRequest and finds message text in the
 * result. parse_chat_request returns an error only when "messages" is absent or not an array.
 * Messages and tools of the wrong shape are dropped, and optional keys that fail their type check
 * leave the defaults of ChatRequest in place.
 */
#include "chat_request.h"

#include <expected>

namespace stand_in {
namespace {

// Flattens both forms of content: a string is taken as is, while an array has its text parts
// appended without a separator and its media counted. Text "a", an image_url and text "b" give
// text "ab" and one image, so the position of the image is lost. The caller must pass an object,
// because value() throws on other JSON.
ChatMessage parse_message(const Json& message) {
  ChatMessage parsed{.role = message.value("role", "")};
  const Json content = message.value("content", Json());
  if (content.is_string()) {
    parsed.text = content.get<std::string>();
  } else if (content.is_array()) {
    for (const auto& part : content) {
      const std::string type = part.is_object() ? part.value("type", "") : "";
      if (type == "text") parsed.text += part.value("text", "");
      if (type == "image_url") ++parsed.images;
      if (type == "input_audio") ++parsed.audios;
    }
  }
  if (message.contains("tool_calls") && message["tool_calls"].is_array()) parsed.tool_calls = message["tool_calls"];
  return parsed;
}

// A schema with properties "a" and "b" and required ["b"] gives "b". Without a usable "required"
// the first key in iteration order is taken.
std::string argument_name(const Json& parameters) {
  if (!parameters.is_object()) return "query";
  if (parameters.contains("required") && parameters["required"].is_array() && !parameters["required"].empty() &&
      parameters["required"][0].is_string()) {
    return parameters["required"][0].get<std::string>();
  }
  if (parameters.contains("properties") && parameters["properties"].is_object() &&
      !parameters["properties"].empty()) {
    return parameters["properties"].begin().key();
  }
  return "query";
}

std::vector<OfferedTool> parse_tools(const Json& tools) {
  std::vector<OfferedTool> parsed;
  if (!tools.is_array()) return parsed;
  for (const auto& tool : tools) {
    // tool is const, and operator[] on a const object needs an existing key, so contains has to be
    // tested first.
    if (!tool.is_object() || !tool.contains("function") || !tool["function"].is_object()) continue;
    const Json& function = tool["function"];
    parsed.push_back({function.value("name", ""), argument_name(function.value("parameters", Json())), tool});
  }
  return parsed;
}

}  // namespace

std::expected<ChatRequest, ApiError> parse_chat_request(const Json& body) {
  if (!body.contains("messages") || !body["messages"].is_array()) {
    return std::unexpected(invalid_request("'messages' is required and must be an array"));
  }
  ChatRequest request{.model = body.value("model", "")};
  for (const auto& message : body["messages"]) {
    if (message.is_object()) request.messages.push_back(parse_message(message));
  }
  request.tools = parse_tools(body.value("tools", Json()));
  if (body.contains("tool_choice") && body["tool_choice"].is_string()) request.tool_choice = body["tool_choice"];
  request.stream = body.value("stream", false);
  request.include_usage = body.contains("stream_options") && body["stream_options"].is_object() &&
                          body["stream_options"].value("include_usage", false);
  // The last matching key wins: max_tokens 10 with n_predict 5 gives 5. With no integer among them
  // the value stays -1, which CompletionRun treats as no limit.
  for (const char* key : {"max_tokens", "max_completion_tokens", "n_predict"}) {
    if (body.contains(key) && body[key].is_number_integer()) request.max_tokens = body[key].get<long long>();
  }
  request.reasoning_control = body.value("reasoning_control", false);
  if (body.contains("reasoning_budget_tokens") && body["reasoning_budget_tokens"].is_number_integer()) {
    request.reasoning_budget_tokens = body["reasoning_budget_tokens"].get<long long>();
  }
  if (body.contains("chat_template_kwargs") && body["chat_template_kwargs"].is_object() &&
      body["chat_template_kwargs"].contains("enable_thinking")) {
    request.enable_thinking = body["chat_template_kwargs"]["enable_thinking"].get<bool>();
  }
  request.reasoning = body.value("reasoning", "");
  request.reasoning_format = body.value("reasoning_format", "");
  if (body.contains("lora") && body["lora"].is_array()) request.lora = body["lora"];
  return request;
}

// The search ends at the newest message with the role, even if its text is empty, as with an
// image-only message.
std::string last_text_of(const ChatRequest& request, std::string_view role) {
  for (auto message = request.messages.rbegin(); message != request.messages.rend(); ++message) {
    if (message->role == role) return message->text;
  }
  return "";
}

}  // namespace stand_in
