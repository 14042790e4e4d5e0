// Recognising the engine's "prompt does not fit the context" refusal, with the numbers it
// reports, in whatever wrapping the error has reached us.
#pragma once

#include <cstdint>
#include <optional>

#include "common/error.h"

namespace quenlo::chat {

struct ExceedContextInfo {
  int64_t PromptTokens = 0;  // 0 when not reported
  int64_t ContextSize = 0;   // 0 when not reported
  bool Exceeded = false;
};

std::optional<ExceedContextInfo> ParseExceedContextError(const Error* error);

}  // namespace quenlo::chat
