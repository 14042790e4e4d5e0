// The system prompt of a request: the built-in prompt naming the model, combined with the
// user's own prompt (appended or replacing), then the per-request lines: date and weekday,
// search instructions and citation rules.
#pragma once

#include <string>
#include <string_view>

#include "common/time_text.h"
#include "llm/router_types.h"

namespace quenlo::chat {

inline constexpr std::string_view kUnknownModelName = "本地模型";

std::string buildBaseSystemPrompt(std::string_view modelName, std::string_view customPrompt,
                                  std::string_view mode);

// Appends the local time line, and for the search modes "on" and "auto" the search and
// citation sentences that fit the model's tool-call support.
std::string applyDynamicSystemPrompt(std::string_view prompt, std::string_view searchMode, SystemTime now,
                                     const llm::ModelCapabilities& caps);

}  // namespace quenlo::chat
