/*
 * Tracks running work in a mutex-guarded map from task id to its context and a cancel flag. begin
 * adds the entry and returns a guard whose destructor erases it, while cancel marks the entry and
 * cancels the context the work runs under.
 */
#include "app/knowledge_tasks.h"

namespace quenlo::app {

nlohmann::ordered_json progressEvent(std::string_view taskID, std::string_view collection, std::string_view fileName,
                                     int64_t done, int64_t total) {
  return {{"task_id", taskID}, {"collection", collection}, {"file_name", fileName},
          {"stage", "embedding"}, {"done", done}, {"total", total}};
}

KnowledgeTasks::Running::~Running() {
  // A moved-from guard has a null tasks_, so it does not end the task its successor still holds.
  if (tasks_ != nullptr) tasks_->end(id_);
}

bool KnowledgeTasks::Running::cancelledByUser() const { return tasks_ != nullptr && tasks_->wasCancelled(id_); }

Result<KnowledgeTasks::Running> KnowledgeTasks::begin(const Context& parent, const std::string& id) {
  std::lock_guard lock(mu_);
  if (running_.contains(id)) return fail(kTaskRunning);
  // A child context lets one task be cancelled without ending the parent.
  Context ctx = parent.with_cancel();
  running_.emplace(id, Entry{ctx});
  return Running(*this, id, ctx);
}

bool KnowledgeTasks::cancel(std::string_view id) {
  std::lock_guard lock(mu_);
  auto found = running_.find(id);
  if (found == running_.end()) return false;
  found->second.cancelled = true;
  found->second.ctx.cancel();
  return true;
}

void KnowledgeTasks::end(const std::string& id) {
  std::lock_guard lock(mu_);
  running_.erase(id);
}

bool KnowledgeTasks::wasCancelled(const std::string& id) {
  std::lock_guard lock(mu_);
  auto found = running_.find(id);
  return found != running_.end() && found->second.cancelled;
}

}  // namespace quenlo::app
