/*
 * Renders a ChatRequest as one prompt string, whose tokens the chat routes count. render_prompt
 * writes the system and tools block, then the messages in order, and ends with an open assistant
 * turn. thinking_enabled decides how that last turn begins.
 */
#include "chat_template.h"

namespace stand_in {
namespace {

constexpr std::string_view kMediaMarker = "<__media__>";

// Media markers come before the text, one for each image or audio part.
std::string message_body(const ChatMessage& message) {
  std::string body;
  for (int i = 0; i < message.images + message.audios; ++i) body += kMediaMarker;
  body += message.text;
  for (const auto& call : message.tool_calls) {
    if (!call.is_object() || !call.contains("function")) continue;
    const Json& function = call["function"];
    // The arguments are already JSON text, so they go in unquoted: {"q":1} stays an object.
    body += "\n<tool_call>\n{\"name\": \"" + function.value("name", "") + "\", \"arguments\": " +
            function.value("arguments", "{}") + "}\n</tool_call>";
  }
  return body;
}

std::string tools_block(const ChatRequest& request) {
  std::string block = "# Tools\n\nYou may call one or more functions to assist with the user query.\n\n<tools>";
  for (const auto& tool : request.tools) block += "\n" + tool.definition.dump();
  return block + "\n</tools>";
}

}  // namespace

bool thinking_enabled(const ChatRequest& request, const ModelProfile& profile) {
  // The request's budget overrides the profile's, and only zero turns thinking off; a negative one
  // does not.
  const long long budget = request.reasoning_budget_tokens.value_or(profile.reasoning_budget);
  return profile.reasoning && profile.reasoning_mode != "off" && request.reasoning != "off" &&
         request.enable_thinking.value_or(true) && budget != 0;
}

std::string render_prompt(const ChatRequest& request, const ModelProfile& profile) {
  std::string prompt;
  size_t first = 0;
  if (!request.tools.empty()) {
    std::string system;
    if (!request.messages.empty() && request.messages.front().role == "system") {
      system = request.messages.front().text + "\n\n";
      // A leading system message is merged into the tools block, so the loop must skip it.
      first = 1;
    }
    prompt += "<|im_start|>system\n" + system + tools_block(request) + "<|im_end|>\n";
  }
  for (size_t i = first; i < request.messages.size(); ++i) {
    const ChatMessage& message = request.messages[i];
    if (message.role == "tool") {
      prompt += "<|im_start|>user\n<tool_response>\n" + message.text + "\n</tool_response><|im_end|>\n";
    } else {
      prompt += "<|im_start|>" + message.role + "\n" + message_body(message) + "<|im_end|>\n";
    }
  }
  prompt += "<|im_start|>assistant\n";
  // With thinking off, a reasoning model gets an empty, already closed think block.
  if (profile.reasoning) prompt += thinking_enabled(request, profile) ? "<think>\n" : "<think>\n\n</think>\n\n";
  return prompt;
}

}  // namespace stand_in
