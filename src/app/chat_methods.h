// The chat view's methods: sending and regenerating (each on a chat worker of its own, so the
// page's call returns at once), stopping, the conversations and their export, and the report of
// the conversations start-up removed.
//
// Threads: page calls arrive concurrently. A chat worker runs one turn; the stop sequence waits
// for the workers (waitForWorkers) and the destructor joins them, before the chat service goes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/desktop.h"
#include "app/engine_session.h"
#include "app/running.h"
#include "bridge/dispatcher.h"
#include "bridge/upload_spool.h"
#include "chat/service.h"
#include "common/context.h"
#include "common/tasks.h"
#include "common/thread_annotations.h"

namespace quenlo::app {

struct ChatDeps {
  const RunningRecord& running;
  EngineSession& engine;
  bridge::UploadSpool& uploads;
  Desktop& desktop;
  std::shared_ptr<chat::EventSink> events;
  Context ctx;  // the run's: the stop sequence cancels it
};

class ChatMethods {
 public:
  explicit ChatMethods(ChatDeps deps) : deps_(std::move(deps)) {}

  void registerMethods(bridge::Dispatcher& dispatcher);

  Status SendMessage(const Running& running, chat::SendMessageParams params);
  Status RegenerateMessage(const Running& running, const std::string& messageID, const std::string& searchMode);
  void StopGeneration(const Running& running);
  // The list as JSON text written beforehand (see json_text::prewritten).
  Result<chat::Json> GetConversations(const Running& running);
  Result<bool> ExportConversationWithDialog(const Running& running, const std::string& id, const std::string& format);
  // What start-up removed, handed out once.
  std::vector<chat::AbnormalConversation> GetCleanupResult();

  // Start-up's report of the conversations it removed.
  void keepCleanupResult(std::vector<chat::AbnormalConversation> removed);
  // Whether the running chat workers ended within `timeout`.
  bool waitForWorkers(std::chrono::milliseconds timeout) { return workers_.wait_for(timeout); }

 private:
  // Runs a chat worker with fault recovery; errors become "error" events.
  void runChatWorker(chat::Service& service, std::string name, std::string fallbackConversation,
                     std::function<Status()> work);

  ChatDeps deps_;
  Mutex cleanupResultMu_;
  std::vector<chat::AbnormalConversation> cleanupResult_ GUARDED_BY(cleanupResultMu_);
  TaskGroup workers_;  // last: joined before the members above go
};

}  // namespace quenlo::app
