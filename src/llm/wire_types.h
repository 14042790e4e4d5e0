// The engine's OpenAI-style chat wire types. Each to_json honours exactly which keys are
// always written and which are left out when empty; readers accept every form the engine (or
// the page) sends, such as a null content or a content list of generic objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenlo::llm {

using Json = nlohmann::ordered_json;

struct ImageURL {
  std::string url;  // a data: URL
};

struct InputAudio {
  std::string data;    // Base64
  std::string format;  // file extension, e.g. "wav"
};

struct ContentPart {
  std::string type;  // "text", "image_url" or "input_audio"
  std::string text;
  std::optional<ImageURL> image_url;
  std::optional<InputAudio> input_audio;
};

// A message's content: absent (null), a text, typed parts, or — as decoded from JSON — a list
// of generic objects.
using Content = std::variant<std::nullptr_t, std::string, std::vector<ContentPart>, Json>;

struct FunctionCall {
  std::string name;
  std::string arguments;  // JSON text, built up piece by piece while streaming
};

struct ToolCall {
  int64_t index = 0;
  std::string id;
  std::string type;
  FunctionCall function;
};

struct FunctionDef {
  std::string name;
  std::string description;
  Json parameters;  // JSON schema
};

struct ToolDefinition {
  std::string type = "function";
  FunctionDef function;
};

struct ChatMessage {
  std::string role;
  Content content = nullptr;
  std::string reasoning_content;
  std::vector<ToolCall> tool_calls;
  std::string tool_call_id;

  // The message's text: the content itself, or the first text part of a list.
  std::string ContentString() const;
};

// A LoRA adapter scale applied to one request (the router cannot set them globally).
struct LoraScale {
  int64_t id = 0;
  double scale = 0;
};

struct StreamOptions {
  bool include_usage = false;
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  bool stream = false;
  int64_t max_tokens = 0;
  double temperature = 0;
  double top_p = 0;
  int64_t top_k = 0;
  double repeat_penalty = 0;
  std::string reasoning;
  int64_t reasoning_budget = 0;  // sent as reasoning_budget_tokens, the key the engine reads
  bool reasoning_control = false;
  std::vector<ToolDefinition> tools;
  Json chat_template_kwargs = Json::object();
  std::optional<StreamOptions> stream_options;
  std::vector<LoraScale> lora;
};

struct SSEUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
};

struct SSEChoice {
  int64_t index = 0;
  ChatMessage delta;
  std::optional<std::string> finish_reason;  // null until the choice's last chunk
};

struct SSEChunk {
  std::string id;
  std::vector<SSEChoice> choices;
  std::optional<SSEUsage> usage;
};

struct Choice {
  int64_t index = 0;
  ChatMessage message;
  std::string finish_reason;
};

struct Usage {
  int64_t prompt_tokens = 0;
  int64_t total_tokens = 0;
};

struct ChatCompletionResponse {
  std::string id;
  std::vector<Choice> choices;
  std::optional<SSEUsage> usage;
};

void to_json(Json& j, const ContentPart& part);
void to_json(Json& j, const ToolCall& call);
void to_json(Json& j, const ToolDefinition& tool);
void to_json(Json& j, const ChatMessage& message);
void to_json(Json& j, const ChatCompletionRequest& request);

void from_json(const Json& j, ToolCall& call);
void from_json(const Json& j, ChatMessage& message);
void from_json(const Json& j, SSEChunk& chunk);
void from_json(const Json& j, ChatCompletionResponse& response);

ChatMessage NewTextMessage(std::string role, std::string text);
ChatMessage NewVisionMessage(std::string role, std::string text,
                             const std::vector<std::string>& image_urls);
ChatMessage NewAudioMessage(std::string role, std::string text,
                            const std::vector<InputAudio>& audios);
ChatMessage NewMultimodalMessage(std::string role, std::string text,
                                 const std::vector<std::string>& image_urls,
                                 const std::vector<InputAudio>& audios);

}  // namespace quenlo::llm
