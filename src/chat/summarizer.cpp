/*
 * Shortens a long conversation for the next request and has the dropped part summarised for later
 * ones. CompressContext builds the message list and hands the left-out history to
 * Summarizer::schedule, which picks the new messages and starts a task. That task runs
 * summarizeMessages, stores the text and ends in finish. The progress and in-flight records are
 * shared between callers and tasks, so both are touched only under the mutex, which is not held
 * while the engine works.
 */
#include "chat/summarizer.h"

#include <algorithm>

#include "chat/context_fit.h"
#include "chat/text_util.h"
#include "common/log.h"
#include "store/conversations.h"

namespace quenlo::chat {
namespace {

constexpr size_t kMinSummaryMessages = 4;
constexpr size_t kMinTranscriptBytes = 100;
// With at most 24 messages from the Summarizer, their text stays near 24 × 800 = 19200 bytes, plus
// labels and the previous summary.
constexpr size_t kMaxTranscriptMessageBytes = 800;
constexpr size_t kMaxSummaryBytes = 500;
constexpr auto kSummaryTimeout = std::chrono::seconds(30);

constexpr std::string_view kSummaryInstruction =
    "你是一个对话摘要助手。请用2-3句话概括以下对话的关键信息，包括讨论的主题、重要结论和未解决的问题。"
    "只输出摘要内容，不要输出其他内容。";

std::string roleLabel(const std::string& role) {
  if (role == "user") return "用户";
  if (role == "assistant") return "助手";
  if (role == "system") return "系统";
  return role;
}

std::string cutBytes(std::string_view text, size_t limit) {
  // The dots come on top of the limit, so a summary cut at 500 bytes is 503 long.
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + "...";
}

std::string buildTranscript(const std::string& previousSummary, const std::vector<store::Message>& messages) {
  std::string transcript;
  // The old summary leads the transcript, so the new one, which replaces it, can still cover the
  // earlier history.
  if (!previousSummary.empty()) {
    transcript += "【之前的对话摘要】\n" + previousSummary + "\n\n【后续对话内容】\n";
  }
  for (const auto& message : messages) {
    transcript += roleLabel(message.Role) + ": " + cutBytes(message.Content, kMaxTranscriptMessageBytes) + "\n";
  }
  return transcript;
}

// The messages that fell out after the newest one already summarised (all of them when it is
// not among them), at most kMaxSummaryInput of the newest.
std::vector<store::Message> newlyLeftOut(const std::string& summarisedUpTo, const std::vector<store::Message>& leftOut) {
  // With m1 to m30 left out and m5 the last summarised, the new part is m6 to m30. Those are 25
  // messages, one over the limit, so it starts at m7. If the last summarised message is also the
  // newest, the result is empty.
  auto begin = std::find_if(leftOut.begin(), leftOut.end(), [&](const auto& m) { return m.ID == summarisedUpTo; });
  begin = begin == leftOut.end() ? leftOut.begin() : begin + 1;
  if (static_cast<size_t>(leftOut.end() - begin) > Summarizer::kMaxSummaryInput) {
    begin = leftOut.end() - Summarizer::kMaxSummaryInput;
  }
  return {begin, leftOut.end()};
}

}  // namespace

Result<std::string> summarizeMessages(const llm::Client* client, const std::string& model,
                                      const std::string& previousSummary,
                                      const std::vector<store::Message>& messages) {
  // Success with empty text means that there was too little to summarise and the engine was not
  // asked. Callers must keep this apart from an error, which counts towards the back-off.
  if (client == nullptr || messages.size() < kMinSummaryMessages) return {};
  auto transcript = buildTranscript(previousSummary, messages);
  if (transcript.size() < kMinTranscriptBytes) return {};

  llm::ChatCompletionRequest request;
  request.model = model;
  request.messages = {llm::NewTextMessage("system", std::string(kSummaryInstruction)),
                      llm::NewTextMessage("user", transcript)};
  request.max_tokens = 300;
  request.temperature = 0.3;
  // Built on the background context, so stopping a chat turn does not cancel the summary; its own
  // time limit ends it.
  auto context = Context::background().with_timeout(kSummaryTimeout);
  auto response = client->Chat(context, request);
  if (!response) {
    log::warn("[summarizer] 摘要生成失败，降级为直接丢弃", {log::err(response.error())});
    return wrap(response.error(), "summary request");
  }
  auto summary = response->choices.empty()
                     ? std::string()
                     : cutBytes(trimSpace(response->choices.front().message.ContentString()), kMaxSummaryBytes);
  // An empty answer has to be an error, since empty text returned as success would pass for
  // nothing to summarise and escape the failure count.
  if (summary.empty()) {
    log::warn("[summarizer] 摘要生成返回空结果");
    return fail("summary request: empty answer");
  }
  log::info("[summarizer] 摘要生成成功", {{"input_msgs", messages.size()}, {"summary_len", summary.size()}});
  return summary;
}

bool Summarizer::schedule(std::shared_ptr<llm::Client> client, std::string model, std::string conversationID,
                          std::string previousSummary, const std::vector<store::Message>& leftOut) {
  if (!client || db_ == nullptr || conversationID.empty()) return false;
  std::vector<store::Message> fresh;
  {
    std::lock_guard lock(mutex_);
    const auto& progress = progress_[conversationID];
    fresh = newlyLeftOut(progress.summarisedUpTo, leftOut);
    // mayStart has to be asked before the insert: a refused conversation would otherwise stay
    // marked as in flight with no task to clear it. The insert itself fails when a summary is
    // already running.
    if (!mayStart(progress, fresh) || !inFlight_.insert(conversationID).second) return false;
  }
  // The task owns its messages and strings and shares the client, because it can outlive the call
  // and the caller's list.
  tasks_.launch("conversation summary", [this, client = std::move(client), model = std::move(model),
                                         conversationID, previousSummary = std::move(previousSummary),
                                         fresh = std::move(fresh)] {
    auto outcome = summariseAndStore(*client, model, conversationID, previousSummary, fresh);
    // Has to follow every outcome, or the conversation would stay in flight and get no further
    // summary. Taking the last message is valid because mayStart let through at least four.
    finish(conversationID, fresh.back().ID, outcome);
  });
  return true;
}

// A failed summary of the same messages would fail again and hold up the chat once more: it
// is retried only when more messages have fallen out since, and only a few times.
bool Summarizer::mayStart(const Progress& progress, const std::vector<store::Message>& fresh) {
  // The size check also protects the look at the last message below. After a failure up to m30, a
  // list still ending in m30 is refused and one ending in m31 is allowed, while failures remain
  // under the limit.
  if (fresh.size() < kMinSummaryMessages) return false;
  return progress.failures < kMaxFailedSummaries && progress.failedUpTo != fresh.back().ID;
}

Summarizer::Outcome Summarizer::summariseAndStore(const llm::Client& client, const std::string& model,
                                                  const std::string& conversationID,
                                                  const std::string& previousSummary,
                                                  const std::vector<store::Message>& fresh) {
  auto summary = summarizeMessages(&client, model, previousSummary, fresh);
  if (!summary) return Outcome::failed;
  // Neither progress nor failures change for this outcome, so the same messages may be tried again
  // at once.
  if (summary->empty()) return Outcome::nothingToSummarise;
  if (auto saved = store::UpdateConversationSummary(*db_, conversationID, *summary, key_); !saved) {
    log::warn("[compress] 保存摘要失败", {{"conv_id", conversationID}, log::err(saved.error())});
    return Outcome::failed;
  }
  log::debug("[compress] 摘要已异步保存", {{"conv_id", conversationID}});
  return Outcome::stored;
}

void Summarizer::finish(const std::string& conversationID, const std::string& lastMessageID, Outcome outcome) {
  std::lock_guard lock(mutex_);
  // The mark is cleared and the progress updated under one lock, so the next schedule can't see
  // the conversation free with its old progress.
  inFlight_.erase(conversationID);
  auto& progress = progress_[conversationID];
  if (outcome == Outcome::stored) progress.summarisedUpTo = lastMessageID;
  if (outcome == Outcome::failed) {
    progress.failedUpTo = lastMessageID;
    // A later success does not reset this count, so the limit holds for the life of the
    // Summarizer.
    ++progress.failures;
  }
}

CompressResult CompressContext(std::vector<llm::ChatMessage> messages, int64_t contextSize,
                               const std::string& summary, const std::vector<store::Message>& leftOut,
                               const SummaryTarget& target) {
  std::vector<llm::ChatMessage> result;
  auto candidates = messages.begin();
  // The leading system message is set aside first, so it takes no place in the window.
  if (!messages.empty() && messages.front().role == "system") {
    result.push_back(std::move(messages.front()));
    ++candidates;
  }
  auto window = static_cast<size_t>(CalcSlidingWindowSize(contextSize));
  size_t candidateCount = static_cast<size_t>(messages.end() - candidates);
  size_t kept = std::min(window, candidateCount);
  bool summaryInserted = !summary.empty();
  if (summaryInserted) result.push_back(llm::NewTextMessage("system", std::string(kSummaryMessagePrefix) + summary));
  // With 30 candidates and a window of 10, this points at the 21st; with fewer candidates than the
  // window, at the first.
  auto windowStart = messages.end() - static_cast<std::ptrdiff_t>(kept);
  // Results whose call fell out of the window would reach the model without their call.
  while (windowStart != messages.end() && windowStart->role == "tool") ++windowStart;
  // The question being answered stays even when the tool rounds after it fill the window.
  auto newestQuestion = std::find_if(std::make_reverse_iterator(messages.end()), std::make_reverse_iterator(candidates),
                                     [](const auto& m) { return m.role == "user"; });
  // base() points one past the question. With the window starting at index 4, a question at 3 has
  // base 4 and is added; one at 4 has base 5 and is already inside, so it isn't added twice. A
  // base equal to candidates means no question was found.
  const bool keepQuestion = newestQuestion.base() != candidates && newestQuestion.base() <= windowStart;
  if (keepQuestion) result.push_back(std::move(*newestQuestion));
  const auto windowSize = static_cast<size_t>(messages.end() - windowStart);
  result.insert(result.end(), std::make_move_iterator(windowStart), std::make_move_iterator(messages.end()));

  result = cleanToolCallPairs(std::move(result));
  // After the system messages the history starts with a question: many chat templates refuse
  // a conversation whose first turn is the assistant's.
  auto history = std::find_if(result.begin(), result.end(), [](const auto& m) { return m.role != "system"; });
  auto question = std::find_if(history, result.end(), [](const auto& m) { return m.role == "user"; });
  // Without any question left, the search gives the end and everything after the system messages
  // is removed.
  result.erase(history, question);

  if (leftOut.size() >= kMinSummaryMessages && target.summarizer != nullptr) {
    // The result is ignored because a refusal is normal here, and the list built above is complete
    // either way.
    target.summarizer->schedule(target.client, target.model, target.conversationID, summary, leftOut);
  }
  const size_t keptCount = windowSize + (keepQuestion ? 1 : 0);
  return {std::move(result), static_cast<int64_t>(candidateCount - keptCount), summaryInserted};
}

}  // namespace quenlo::chat
