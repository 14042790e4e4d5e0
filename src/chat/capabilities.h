// What the loaded model takes and does, derived from the engine's model information and
// properties first and from the model file's GGUF header and keyword tables where the engine
// says nothing. These are the pure parts; Service::DetectModelArchitectureForModel gathers the
// inputs and stores the result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "llm/router_types.h"
#include "system/gguf.h"

namespace quenlo::chat {

struct ThinkingMatch {
  std::string mode;  // "template" or "reasoning"
  bool softSwitch = false;
};

// The first row of the architecture / model-name table with a word contained in the text
// (compared in lower case).
std::optional<ThinkingMatch> matchArchitecture(std::string_view architecture);
std::optional<ThinkingMatch> matchModelName(std::string_view name);
// From the chat template the engine reports for the model, else the one of the model file.
std::optional<ThinkingMatch> matchTemplate(std::string_view engineTemplate, std::string_view fileTemplate);

// A tool-use chat template, or "tool_call"/"tool_use" in the chat template.
bool detectToolCallFromGGUF(const system::GGUFMetadata* metadata);

struct CapabilityInputs {
  llm::ModelInfo info;
  std::optional<llm::ServerProps> props;       // absent when /props failed
  const system::GGUFMetadata* gguf = nullptr;  // absent when the header could not be read
};

// Everything but has_mtp and n_params.
llm::ModelCapabilities deriveCapabilities(const CapabilityInputs& inputs);

}  // namespace quenlo::chat
