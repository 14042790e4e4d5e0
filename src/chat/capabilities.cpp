/*
 * Derives what a model accepts and how it reasons, taking sources in a fixed order.
 * deriveCapabilities starts from the model information, lets the engine's properties overwrite the
 * input kinds and tool support, and without properties takes tool support from the file header.
 * The thinking mode then comes from the first source that yields one: engine flag, architecture,
 * model name, chat template.
 */
#include "chat/capabilities.h"

#include <array>
#include <vector>

#include "common/log.h"
#include "common/utf8.h"

namespace quenlo::chat {
namespace {

// The words must be written in lower case, since matchTable lowers only the text it searches.
struct KeywordRow {
  std::vector<std::string_view> words;
  ThinkingMatch match;
};

const std::vector<KeywordRow>& architectureTable() {
  static const std::vector<KeywordRow> rows = {
      {{"qwen3"}, {"template", true}},
      {{"gemma2", "gemma4", "llama4", "phi4"}, {"template", false}},
      {{"deepseek3", "deepseek2"}, {"reasoning", false}},
  };
  return rows;
}

// Row order matters: "phi-4-reasoning-plus" must match row 2 before "phi-4-reasoning" in row 3.
const std::vector<KeywordRow>& modelNameTable() {
  static const std::vector<KeywordRow> rows = {
      {{"qwen3", "qwq"}, {"template", true}},
      {{"gemma-4", "gemma4", "gemma-2", "llama-4", "llama4", "mistral-small-3", "mistral-small3",
        "mistral-small3.1", "phi-4-reasoning-plus"},
       {"template", false}},
      {{"deepseek-r1", "deepseek-v2", "deepseek-v3", "deepseek-v4", "deepseek-r", "phi-4-reasoning",
        "phi4-reasoning"},
       {"reasoning", false}},
  };
  return rows;
}

// Words are plain substrings and the upper row wins: "deepseek-r1-qwen3-8b" contains "qwen3", so
// it gets the first name row's {"template", true} although "deepseek-r1" stands in the third.
std::optional<ThinkingMatch> matchTable(const std::vector<KeywordRow>& rows, std::string_view text) {
  auto lower = utf8::to_lower(text);
  for (const auto& row : rows) {
    for (auto word : row.words) {
      if (lower.find(word) != std::string::npos) return row.match;
    }
  }
  return std::nullopt;
}

// Returns whether the engine reported the key, not the flag itself; `value` stays untouched when
// the key is missing. This keeps a reported false apart from no report.
bool templateCapability(const llm::ServerProps& props, const std::string& key, bool* value) {
  auto found = props.chat_template_caps.find(key);
  if (found == props.chat_template_caps.end()) return false;
  *value = found->second;
  return true;
}

// The engine's word when it gives one: a separate tool-use template, or its template
// capability flag (the reliable one); otherwise the file header decides.
bool toolCallSupport(const llm::ServerProps& props, const system::GGUFMetadata* gguf) {
  if (!props.chat_template_tool_use.empty()) return true;
  bool supported = false;
  // A reported false is final too: the file header is consulted only when the flag is absent.
  if (templateCapability(props, "supports_tool_calls", &supported)) return supported;
  return detectToolCallFromGGUF(gguf);
}

void applyProps(const llm::ServerProps& props, const system::GGUFMetadata* gguf, llm::ModelCapabilities& caps) {
  log::info("[model] /props", {{"vision", props.vision}, {"audio", props.audio},
                               {"chat_template_caps", props.chat_template_caps}});
  caps.image_input = props.vision;
  caps.audio_input = props.audio;
  caps.video_input = props.video;
  caps.mmproj_loaded = props.vision || props.audio;
  bool preserves = false;
  // Only a reported true settles the mode here. Otherwise it stays "none", which sends
  // deriveCapabilities on to the tables and the template.
  if (templateCapability(props, "supports_preserve_reasoning", &preserves) && preserves) {
    caps.thinking_mode = "template";
    caps.reasoning = true;
  }
  caps.tool_call_support = toolCallSupport(props, gguf);
}

}  // namespace

std::optional<ThinkingMatch> matchArchitecture(std::string_view architecture) {
  return matchTable(architectureTable(), architecture);
}

std::optional<ThinkingMatch> matchModelName(std::string_view name) {
  return matchTable(modelNameTable(), name);
}

// A chat template that writes the model's reasoning (a "reasoning_content" member, <think>
// blocks) makes any model a reasoning one, whatever its name or architecture; the engine then
// streams the reasoning apart. One that reads "enable_thinking" also takes the soft switch.
std::optional<ThinkingMatch> matchTemplate(std::string_view engineTemplate, std::string_view fileTemplate) {
  // The file's template counts only when the engine's is empty; the two are not combined. The
  // searches below are case-sensitive, unlike the table lookups.
  const std::string_view chatTemplate = engineTemplate.empty() ? fileTemplate : engineTemplate;
  const bool writesReasoning = chatTemplate.find("reasoning_content") != std::string_view::npos ||
                               chatTemplate.find("<think>") != std::string_view::npos;
  if (!writesReasoning) return std::nullopt;
  return ThinkingMatch{.mode = "template", .softSwitch = chatTemplate.find("enable_thinking") != std::string_view::npos};
}

bool detectToolCallFromGGUF(const system::GGUFMetadata* metadata) {
  // A header that could not be read counts as no tool support.
  if (metadata == nullptr) return false;
  if (!metadata->ChatTemplateToolUse.empty()) return true;
  auto lower = utf8::to_lower(metadata->ChatTemplate);
  return lower.find("tool_call") != std::string::npos || lower.find("tool_use") != std::string::npos;
}

llm::ModelCapabilities deriveCapabilities(const CapabilityInputs& inputs) {
  auto caps = llm::DetectCapabilities(inputs.info.name, inputs.info.capabilities, inputs.info.input_modalities);
  // Replaces any mode DetectCapabilities chose: "none" means still undecided, and the early return
  // below relies on it.
  caps.thinking_mode = "none";
  if (inputs.props) {
    applyProps(*inputs.props, inputs.gguf, caps);
  } else {
    log::warn("[model] /props failed, using GGUF metadata as fallback");
    caps.tool_call_support = detectToolCallFromGGUF(inputs.gguf);
  }
  if (caps.thinking_mode != "none") return caps;

  std::optional<ThinkingMatch> match;
  // Architecture "qwen2" with the name "QwQ-32B" matches no architecture row, then finds "qwq" in
  // the first name row: mode "template" with the soft switch.
  if (inputs.gguf != nullptr && !inputs.gguf->Architecture.empty()) match = matchArchitecture(inputs.gguf->Architecture);
  if (!match) match = matchModelName(inputs.info.name);
  if (!match) match = matchTemplate(inputs.props ? inputs.props->chat_template : std::string(),
                                    inputs.gguf ? inputs.gguf->ChatTemplate : std::string());
  // Without a match the mode stays "none" and the other two fields keep what DetectCapabilities
  // gave.
  if (match) {
    caps.thinking_mode = match->mode;
    caps.reasoning = true;
    caps.soft_switch_support = match->softSwitch;
  }
  return caps;
}

}  // namespace quenlo::chat
