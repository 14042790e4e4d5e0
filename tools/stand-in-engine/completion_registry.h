// The completions that are streaming right now, so that /v1/chat/completions/control can reach
// one by its id and end its thinking early.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace stand_in {

struct CompletionControl {
  bool reasoning_control = false;  // the request allowed ending its thinking early
  std::atomic<bool> end_thinking{false};
};

enum class ControlOutcome { ended, not_enabled, unknown_completion };

class CompletionRegistry {
 public:
  void add(const std::string& id, std::shared_ptr<CompletionControl> control);
  void remove(const std::string& id);
  // Asks a running completion to stop thinking. Asking again, or after its thinking is over,
  // still counts as ended, as in the real engine.
  ControlOutcome end_thinking(const std::string& id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<CompletionControl>> running_;
};

}  // namespace stand_in
