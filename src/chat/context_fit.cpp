/*
 * Shrinks a message list to a token budget and sizes the answer that may follow. TrimMessagesToFit
 * sets aside the messages that must stay, fills the remaining budget with history from the newest
 * backwards, and passes that slice through cleanToolCallPairs, because the cut can separate tool
 * calls from their results. The token counts are estimates; calcMaxTokens calibrates its own
 * before deriving the answer limit.
 */
#include "chat/context_fit.h"

#include <algorithm>

#include "chat/service.h"
#include "chat/token_estimate.h"

namespace quenlo::chat {
namespace {

bool hasToolCalls(const llm::ChatMessage& message) {
  return message.role == "assistant" && !message.tool_calls.empty();
}

// Whether a tool result comes after position `i` before any user or assistant message.
bool answeredByTool(const std::vector<llm::ChatMessage>& messages, size_t i) {
  // Messages of other roles, such as system, are passed over.
  for (size_t next = i + 1; next < messages.size(); ++next) {
    if (messages[next].role == "tool") return true;
    if (messages[next].role == "user" || messages[next].role == "assistant") return false;
  }
  return false;
}

}  // namespace

std::vector<llm::ChatMessage> cleanToolCallPairs(std::vector<llm::ChatMessage> messages) {
  auto firstNonTool = std::find_if(messages.begin(), messages.end(),
                                   [](const auto& m) { return m.role != "tool"; });
  messages.erase(messages.begin(), firstNonTool);
  size_t i = 0;
  while (i < messages.size()) {
    if (hasToolCalls(messages[i]) && !answeredByTool(messages, i)) {
      // The next message moves into position `i`, so the index must not advance.
      messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    ++i;
  }
  return messages;
}

std::vector<llm::ChatMessage> TrimMessagesToFit(std::vector<llm::ChatMessage> messages,
                                                int64_t contextSize, int64_t reserve) {
  if (messages.size() <= 2) return messages;
  // With a context of 4096 and a reserve of 512 the budget is 3584.
  int64_t budget = std::max(contextSize - reserve, kMinTrimBudget);
  if (estimateMessagesTokens(messages) <= budget) return messages;

  bool hasSystem = messages.front().role == "system";
  const llm::ChatMessage& last = messages.back();
  std::vector<llm::ChatMessage> result;
  if (hasSystem) {
    result.push_back(messages.front());
    budget -= estimateChatMessageTokens(messages.front());
  }
  budget -= estimateChatMessageTokens(last);
  // The messages that must stay already exceed the budget, so no history is added.
  if (budget < 0) {
    result.push_back(last);
    return result;
  }

  size_t begin = hasSystem ? 1 : 0;
  size_t end = messages.size() - 1;
  // The rest of the leading system run (the knowledge-base references, a summary) is what the
  // question is answered from: it stays ahead of any history while it fits.
  for (; hasSystem && begin < end && messages[begin].role == "system"; ++begin) {
    const int64_t tokens = estimateChatMessageTokens(messages[begin]);
    if (tokens > budget) break;
    result.push_back(messages[begin]);
    budget -= tokens;
  }
  size_t keepFrom = end;
  int64_t used = 0;
  // Stops at the first message that does not fit instead of skipping it, so the kept history has
  // no gaps. With a budget of 1000 and 300, 400 and 500 tokens from the newest back, the first two
  // stay.
  while (keepFrom > begin) {
    int64_t tokens = estimateChatMessageTokens(messages[keepFrom - 1]);
    if (used + tokens > budget) break;
    used += tokens;
    --keepFrom;
  }
  // Works on a copy of the slice: `last` and the user search below still read `messages`.
  auto kept = cleanToolCallPairs({messages.begin() + static_cast<std::ptrdiff_t>(keepFrom),
                                  messages.begin() + static_cast<std::ptrdiff_t>(end)});
  // History must open with a question; when the slice holds no user message, all of it is dropped.
  auto firstUser = std::find_if(kept.begin(), kept.end(), [](const auto& m) { return m.role == "user"; });
  result.insert(result.end(), std::make_move_iterator(firstUser), std::make_move_iterator(kept.end()));
  result.push_back(last);

  bool hasUser = std::any_of(result.begin(), result.end(), [](const auto& m) { return m.role == "user"; });
  if (!hasUser) {
    auto newestUser = std::find_if(messages.rbegin(), messages.rend(), [](const auto& m) { return m.role == "user"; });
    // Goes just before the last message, which was pushed above. Having a question takes
    // precedence here: the budget is not checked again.
    if (newestUser != messages.rend()) result.insert(result.end() - 1, *newestUser);
  }
  return result;
}

int64_t answerReserve(int64_t contextSize) { return std::max<int64_t>(contextSize / 10, 512); }

int64_t CalcSlidingWindowSize(int64_t contextSize) {
  if (contextSize <= 0) contextSize = kDefaultContextSize;
  if (contextSize <= 8192) return 6;
  if (contextSize < 32768) return 12;
  return 20;
}

int64_t maxTokensFor(int64_t contextSize, int64_t estimate) {
  if (contextSize <= 0) contextSize = kDefaultContextSize;
  // A prompt estimated above the context gives a negative difference, which clamps to 512.
  return std::clamp(contextSize - estimate, kMinMaxTokens, kMaxMaxTokens);
}

int64_t Service::calcMaxTokens(const TurnSnapshot& turn, int64_t estimatedPromptTokens) const {
  const int64_t engineCount = calibrate(estimatedPromptTokens);
  // A quarter is added as a margin for undercounting: a count of 4000 becomes 5000, leaving 3192
  // of 8192 for the answer.
  return maxTokensFor(turn.config->context_size, engineCount + engineCount / 4);
}

}  // namespace quenlo::chat
