// Long conversations: the history that falls out of the sliding window is replaced by a stored
// summary, written in the background by the engine. The request being built never waits for
// it; the new summary serves the next one.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/tasks.h"
#include "llm/client.h"
#include "secrets/secrets.h"
#include "store/database.h"
#include "store/records.h"

namespace quenlo::chat {

inline constexpr std::string_view kSummaryMessagePrefix = "[对话摘要] 以下是之前对话的摘要：";

// Asks the engine (not streamed, 30 s) for a 2–3 sentence summary of the previous summary plus
// `messages`; empty, without asking, when there are 3 messages or fewer or the transcript is
// under 100 bytes. Fails when the engine does or answers with no text. `model` may be empty
// (the engine's default).
Result<std::string> summarizeMessages(const llm::Client* client, const std::string& model,
                                      const std::string& previousSummary,
                                      const std::vector<store::Message>& messages);

// Runs background summaries and stores them. Keeps the cost bounded, since a summary takes
// the engine from the chat: one summary in flight per conversation, only messages that fell
// out since the last summary of this run, and at most kMaxSummaryInput of those (the newest).
// A summary that failed (engine error, context too small, time-out) is asked for again only
// once more messages have fallen out, and a conversation gets no more after kMaxFailedSummaries.
class Summarizer {
 public:
  static constexpr size_t kMaxSummaryInput = 24;
  static constexpr int kMaxFailedSummaries = 3;

  Summarizer(store::Database* db, secrets::Key key) : db_(db), key_(std::move(key)) {}

  // Starts a summary of `leftOut` (oldest first) unless one runs for the conversation, fewer
  // than four of them are new, or the back-off above holds it. Never waits for the engine.
  // Gives whether a task was started.
  bool schedule(std::shared_ptr<llm::Client> client, std::string model, std::string conversationID,
                std::string previousSummary, const std::vector<store::Message>& leftOut);
  void wait() { tasks_.wait(); }

 private:
  // What this run knows of one conversation's summaries.
  struct Progress {
    std::string summarisedUpTo;  // newest message of the last stored summary
    std::string failedUpTo;      // newest message of the last failed one
    int failures = 0;
  };
  enum class Outcome { stored, nothingToSummarise, failed };

  static bool mayStart(const Progress& progress, const std::vector<store::Message>& fresh);
  Outcome summariseAndStore(const llm::Client& client, const std::string& model, const std::string& conversationID,
                            const std::string& previousSummary, const std::vector<store::Message>& fresh);
  void finish(const std::string& conversationID, const std::string& lastMessageID, Outcome outcome);

  store::Database* db_;
  secrets::Key key_;
  mutable std::mutex mutex_;
  std::set<std::string> inFlight_;            // guarded by mutex_
  std::map<std::string, Progress> progress_;  // by conversation; guarded by mutex_
  TaskGroup tasks_;  // last: waits for the tasks before the members above go
};

struct CompressResult {
  std::vector<llm::ChatMessage> messages;
  int64_t trimmedCount = 0;
  bool summaryInserted = false;
};

// Where a compression may start its background summary; absent pieces mean no summary.
struct SummaryTarget {
  Summarizer* summarizer = nullptr;
  std::shared_ptr<llm::Client> client;
  std::string model;
  std::string conversationID;
};

// Keeps the system message, the stored summary (as a system message) and the newest
// CalcSlidingWindowSize messages, starting at a question: the newest question stays even when
// tool rounds after it fill the window, and no answer or result is left without its question
// or call. Starts a background summary of `leftOut` when there are more than 3 of them.
CompressResult CompressContext(std::vector<llm::ChatMessage> messages, int64_t contextSize,
                               const std::string& summary, const std::vector<store::Message>& leftOut,
                               const SummaryTarget& target);

}  // namespace quenlo::chat
