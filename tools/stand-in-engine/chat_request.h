// A chat completion request as this engine reads it: the OpenAI-style body with llama-server's
// own keys (reasoning_budget_tokens, reasoning_control, chat_template_kwargs, lora). Keys the
// real engine ignores (such as "reasoning_budget") are ignored here too.
#pragma once

#include "api_error.h"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace stand_in {

struct ChatMessage {
  std::string role;
  std::string text;  // text parts joined
  int images = 0;
  int audios = 0;
  Json tool_calls = Json::array();
};

struct OfferedTool {
  std::string name;
  std::string argument_name;  // first required (or first) parameter, "query" when none is named
  Json definition;
};

struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::vector<OfferedTool> tools;
  std::string tool_choice = "auto";
  bool stream = false;
  bool include_usage = false;
  long long max_tokens = -1;
  bool reasoning_control = false;
  std::optional<long long> reasoning_budget_tokens;
  std::optional<bool> enable_thinking;
  std::string reasoning;         // "off" turns thinking off for this request
  std::string reasoning_format;  // "none" keeps the thinking inside the content
  Json lora = Json::array();
};

std::expected<ChatRequest, ApiError> parse_chat_request(const Json& body);

// The text of the last message with this role, empty when there is none.
std::string last_text_of(const ChatRequest& request, std::string_view role);

}  // namespace stand_in
