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

#include "common/tasks.h"
#include "llm/client.h"
#include "secrets/secrets.h"
#include "store/database.h"
#include "store/records.h"

namespace quenlo::chat {

inline constexpr std::string_view kSummaryMessagePrefix = "[对话摘要] 以下是之前对话的摘要：";

// Asks the engine (not streamed, 30 s) for a 2–3 sentence summary of the previous summary plus
// `messages`; empty when there are 3 messages or fewer, the transcript is under 100 bytes, or
// the engine fails. `model` may be empty (the engine's default).
std::string summarizeMessages(const llm::Client* client, const std::string& model,
                              const std::string& previousSummary,
                              const std::vector<store::Message>& messages);

// Runs background summaries and stores them. Keeps the cost bounded: one summary in flight per
// conversation, only messages that fell out since the last summary of this run, and at most
// kMaxSummaryInput of those (the newest).
class Summarizer {
 public:
  static constexpr size_t kMaxSummaryInput = 24;

  Summarizer(store::Database* db, secrets::Key key) : db_(db), key_(std::move(key)) {}

  // Starts a summary of `leftOut` (oldest first) unless one runs for the conversation or fewer
  // than four of them are new. Gives whether a task was started.
  bool schedule(std::shared_ptr<llm::Client> client, std::string model, std::string conversationID,
                std::string previousSummary, const std::vector<store::Message>& leftOut);
  void wait() { tasks_.wait(); }

 private:
  std::vector<store::Message> newlyLeftOut(const std::string& conversationID,
                                           const std::vector<store::Message>& leftOut) const;
  void finish(const std::string& conversationID, const std::string& lastMessageID, bool stored);

  store::Database* db_;
  secrets::Key key_;
  mutable std::mutex mutex_;
  std::set<std::string> inFlight_;                    // guarded by mutex_
  std::map<std::string, std::string> summarisedUpTo_;  // conversation → newest summarised message; guarded by mutex_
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
