// Collects one streamed answer: answer and reasoning text (held back at a split character so
// the window never sees a broken one), the reasoning time, tool calls joined from their
// fragments, the prompt size the engine reports and the completion ID. Every piece is also
// forwarded to the window as it arrives. One accumulator serves a whole turn, across the
// requests of the search tool loop; it belongs to the turn's task and takes no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/tool_box.h"
#include "chat/window_forms.h"
#include "common/error.h"
#include "llm/client.h"
#include "llm/wire_types.h"

namespace quenlo::chat {

// Answer plus reasoning text beyond which the stream is broken off.
inline constexpr size_t kMaxAnswerBytes = 10 * 1024 * 1024;
// The error that breaks off an over-long answer.
inline constexpr ErrorKind kAnswerTooLong{"response exceeds maximum buffer size"};
// Reasoning durations outside 0 to this many seconds are stored as 0.
inline constexpr double kMaxThinkingSeconds = 3600;

// The duration itself when within 0 to 3600 seconds, else 0.
double clampDuration(double seconds);

class StreamAccumulator {
 public:
  // Sends one event of the turn's conversation.
  using EmitFn = std::function<void(const std::string& type, Json content)>;
  using Clock = std::chrono::steady_clock;

  StreamAccumulator(std::string conversationID, EmitFn emit,
                    std::function<Clock::time_point()> now = [] { return Clock::now(); });

  // Takes one chunk; fails (ending the stream) when the answer outgrows kMaxAnswerBytes.
  Status onChunk(const llm::SSEChunk& chunk);
  llm::ChunkCallback callback();

  // The assembled tool calls, in index order.
  std::vector<llm::ToolCall> toolCalls() const;
  bool wantsTools() const { return finishReason == "tool_calls" && !toolCallsByIndex.empty(); }
  // Nothing to keep: no answer, no reasoning, no tool step shown.
  bool empty() const { return answerText.empty() && reasoningText.empty() && toolSteps.empty(); }

  // Prepares for the next request of the same turn: the reasoning so far is remembered, the
  // answer, finish reason, tool calls, held-back bytes and reasoning clock start afresh.
  void resetForNextCall();

  // The reasoning time to store with the answer: this request's, else (when the reasoning
  // came from an earlier request of the turn) the remembered one; 0 outside 0 to 3600 s.
  double storedThinkingDuration() const;

  const std::string conversationID;
  std::string answerText;
  std::string reasoningText;
  std::string finishReason;
  std::map<int64_t, llm::ToolCall> toolCallsByIndex;
  std::string contentTail;
  std::string thinkingTail;
  std::string searchResultsJSON;
  std::string knowledgeSourcesJSON;  // the references the request carries, stored with its answer
  std::vector<ToolStep> toolSteps;   // the tool-box calls of the turn, stored with its answer
  std::optional<Clock::time_point> thinkingStart;
  double thinkingDuration = 0;  // seconds
  bool thinkingEnded = false;
  std::string savedThinking;
  double savedThinkingDuration = 0;
  int64_t promptTokens = 0;
  std::string completionID;

 private:
  void endThinking();
  // Appends the usable part of `tail + piece` to `text`, keeps a split character in `tail`,
  // and sends it as `eventType`.
  void appendPiece(std::string_view piece, std::string& tail, std::string& text, const std::string& eventType);
  void addToolCallFragment(const llm::ToolCall& fragment);

  EmitFn emit_;
  std::function<Clock::time_point()> now_;
};

}  // namespace quenlo::chat
