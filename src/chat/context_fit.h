// Fitting a request into the model's context: removing tool-call steps whose results are gone,
// trimming the oldest history, the sliding window of compression and the answer budget.
#pragma once

#include <cstdint>
#include <vector>

#include "llm/wire_types.h"

namespace quenlo::chat {

inline constexpr int64_t kDefaultContextSize = 4096;
inline constexpr int64_t kMinTrimBudget = 100;
inline constexpr int64_t kMinMaxTokens = 512;
inline constexpr int64_t kMaxMaxTokens = 16384;

// Leading tool results go; an assistant message with tool calls stays only when a tool result
// follows it before the next user or assistant message.
std::vector<llm::ChatMessage> cleanToolCallPairs(std::vector<llm::ChatMessage> messages);

// The newest messages that fit `contextSize - reserve` (at least 100); the leading system
// message and the last message always stay, the system messages right after the first stay
// before any history while they fit, and a user message is always part of the result.
std::vector<llm::ChatMessage> TrimMessagesToFit(std::vector<llm::ChatMessage> messages,
                                                int64_t contextSize, int64_t reserve);

// The reserve callers keep free for the answer: a tenth of the context, at least 512.
int64_t answerReserve(int64_t contextSize);

// Messages kept by compression: 6 up to 8192 tokens of context, 12 below 32768, else 20.
int64_t CalcSlidingWindowSize(int64_t contextSize);

// The answer budget for a prompt of `estimate` tokens, between 512 and 16384. A context size
// of 0 or below counts as 4096.
int64_t maxTokensFor(int64_t contextSize, int64_t estimate);

}  // namespace quenlo::chat
