// Recognising the engine's context-overflow refusal in any error text. Whatever the text, a
// recognised refusal reports no negative numbers, and the same text wrapped in context (as it
// is by the time it reaches the chat engine) is recognised the same way, with the same numbers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "chat/context_error.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quenlo::Error error(std::string(reinterpret_cast<const char*>(data), size));
  const auto info = quenlo::chat::ParseExceedContextError(&error);
  const quenlo::Error wrapped = error.wrap("failed to send request");
  const auto wrapped_info = quenlo::chat::ParseExceedContextError(&wrapped);

  if (info.has_value() != wrapped_info.has_value()) {
    quenlo::fuzz::propertyBroken("wrapping changed whether the refusal is recognised");
  }
  if (info && (info->PromptTokens != wrapped_info->PromptTokens ||
               info->ContextSize != wrapped_info->ContextSize)) {
    quenlo::fuzz::propertyBroken("wrapping changed the numbers read");
  }
  if (info && (info->PromptTokens < 0 || info->ContextSize < 0)) {
    quenlo::fuzz::propertyBroken("a negative token count");
  }
  return 0;
}
