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

bool CompletionRegistry::end_thinking(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto found = running_.find(id);
  if (found == running_.end()) return false;
  CompletionControl& control = *found->second;
  if (!control.reasoning_control || !control.thinking.load()) return false;
  control.end_thinking = true;
  return true;
}

}  // namespace stand_in
