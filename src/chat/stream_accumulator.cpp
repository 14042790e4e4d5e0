/*
 * Turns the chunks of a streamed answer into running text, tool calls and a reasoning time. Each
 * chunk enters through onChunk, which sends answer and reasoning pieces through appendPiece, each
 * with its own held-back tail, and joins tool-call fragments by index. The reasoning clock starts
 * at the first reasoning piece and stops at the first answer piece or finish reason. Between two
 * requests of a turn resetForNextCall must run, so the next answer starts empty while the
 * reasoning text goes on growing.
 */
#include "chat/stream_accumulator.h"

#include "common/log.h"
#include "common/utf8_repair.h"

namespace quenlo::chat {

double clampDuration(double seconds) {
  // NaN fails both comparisons and so becomes 0 too; 3600 is kept, 3601 gives 0.
  return seconds >= 0 && seconds <= kMaxThinkingSeconds ? seconds : 0;
}

StreamAccumulator::StreamAccumulator(std::string conversationID, EmitFn emit,
                                     std::function<Clock::time_point()> now)
    : conversationID(std::move(conversationID)), emit_(std::move(emit)), now_(std::move(now)) {}

llm::ChunkCallback StreamAccumulator::callback() {
  // The callback holds a bare pointer to this accumulator, which must outlive the stream.
  return [this](const llm::SSEChunk& chunk) { return onChunk(chunk); };
}

Status StreamAccumulator::onChunk(const llm::SSEChunk& chunk) {
  if (chunk.usage && chunk.usage->prompt_tokens > 0) promptTokens = chunk.usage->prompt_tokens;
  if (!chunk.id.empty() && completionID.empty()) completionID = chunk.id;
  // A chunk may carry usage alone, so usage and ID are read before this return, and front() below
  // needs a choice.
  if (chunk.choices.empty()) return {};
  // Checked before the chunk is added: the text may pass the limit by one chunk, and the next
  // chunk with a choice ends the stream.
  if (answerText.size() + reasoningText.size() > kMaxAnswerBytes) {
    constexpr auto kLimitMB = kMaxAnswerBytes / (1024 * 1024);
    log::warn(fmt::format("[stream] buffer size exceeded {}MB, truncating", kLimitMB));
    return fail(Error(fmt::format("response exceeds maximum buffer size ({}MB)", kLimitMB), &kAnswerTooLong));
  }

  const auto& choice = chunk.choices.front();
  if (auto piece = choice.delta.ContentString(); !piece.empty()) {
    endThinking();
    appendPiece(piece, contentTail, answerText, "token");
  }
  if (!choice.delta.reasoning_content.empty()) {
    if (!thinkingStart) thinkingStart = now_();
    appendPiece(choice.delta.reasoning_content, thinkingTail, reasoningText, "thinking");
  }
  for (const auto& fragment : choice.delta.tool_calls) addToolCallFragment(fragment);
  if (choice.finish_reason && !choice.finish_reason->empty()) {
    endThinking();
    finishReason = *choice.finish_reason;
    if (!reasoningText.empty() && answerText.empty()) {
      log::warn(fmt::format("[stream] thinking completed but content is empty (finish_reason={}, thinking_len={})",
                            finishReason, reasoningText.size()));
    }
  }
  return {};
}

void StreamAccumulator::appendPiece(std::string_view piece, std::string& tail, std::string& text,
                                    const std::string& eventType) {
  // If a piece ends with two of a character's three bytes, they wait in `tail` until the next
  // piece brings the third.
  tail.append(piece);
  auto [usable, rest] = utf8::TruncateIncompleteUTF8(tail);
  tail = std::move(rest);
  auto fixed = utf8::FixUTF8(usable);
  text.append(fixed);
  emit_(eventType, std::move(fixed));
}

void StreamAccumulator::addToolCallFragment(const llm::ToolCall& fragment) {
  auto known = toolCallsByIndex.find(fragment.index);
  // The first fragment with an ID opens the call; later ones for that index add only arguments, so
  // `{"q":` and `"x"}` become `{"q":"x"}`. A fragment without an ID for an unknown index is
  // dropped.
  if (known != toolCallsByIndex.end()) {
    known->second.function.arguments.append(fragment.function.arguments);
  } else if (!fragment.id.empty()) {
    toolCallsByIndex.emplace(fragment.index, fragment);
  }
}

void StreamAccumulator::endThinking() {
  if (reasoningText.empty() || thinkingEnded || !thinkingStart) return;
  thinkingDuration = std::chrono::duration<double>(now_() - *thinkingStart).count();
  thinkingEnded = true;
}

std::vector<llm::ToolCall> StreamAccumulator::toolCalls() const {
  std::vector<llm::ToolCall> calls;
  calls.reserve(toolCallsByIndex.size());
  for (const auto& [index, call] : toolCallsByIndex) calls.push_back(call);
  return calls;
}

void StreamAccumulator::resetForNextCall() {
  if (!reasoningText.empty()) {
    savedThinking = reasoningText;
    savedThinkingDuration = thinkingDuration;
  }
  answerText.clear();
  finishReason.clear();
  toolCallsByIndex.clear();
  contentTail.clear();
  thinkingTail.clear();
  thinkingStart.reset();
  thinkingDuration = 0;
  thinkingEnded = false;
}

double StreamAccumulator::storedThinkingDuration() const {
  double duration = clampDuration(thinkingDuration);
  // With 12 s of reasoning before a tool call and none after it, this request's duration is 0 and
  // the remembered 12 is stored.
  if (!reasoningText.empty() && duration == 0 && savedThinkingDuration > 0) {
    duration = clampDuration(savedThinkingDuration);
  }
  return duration;
}

}  // namespace quenlo::chat
