/*
 * Maps completion ids to shared control blocks under one mutex, so that end_thinking() can flag a
 * completion by its id until remove() drops it.
 */
#include "completion_registry.h"

namespace stand_in {

void CompletionRegistry::add(const std::string& id, std::shared_ptr<CompletionControl> control) {
  std::lock_guard lock(mutex_);
  running_[id] = std::move(control);
}

void CompletionRegistry::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  running_.erase(id);
}

ControlOutcome CompletionRegistry::end_thinking(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto found = running_.find(id);
  if (found == running_.end()) return ControlOutcome::unknown_completion;
  // The reference stays valid because the lock keeps remove() from dropping the shared pointer
  // meanwhile.
  CompletionControl& control = *found->second;
  if (!control.reasoning_control) return ControlOutcome::not_enabled;
  control.end_thinking = true;
  return ControlOutcome::ended;
}

}  // namespace stand_in
