// Tool calls waiting for the user's leave, by the model's call id: the chat turn asks and waits,
// the page's ConfirmToolCall answers. A stop of the answer ends the wait.
//
// Thread-safe: the turn waits on its chat worker, the answer comes on a bridge worker. The lock
// is never held while waiting (the condition variable releases it) or while announcing.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/thread_annotations.h"

namespace quenlo::app {

enum class ToolDecision { once, conversation, always, deny };
Result<ToolDecision> parseToolDecision(std::string_view text);  // "once", "conversation", "always", "deny"

class ToolConfirmations {
 public:
  // Registers the call, then `announce`s it (the page is told), then waits for the decision;
  // none when `ctx` ended first.
  std::optional<ToolDecision> ask(const Context& ctx, const std::string& callID, const std::function<void()>& announce);
  // Error when no call waits under this id (answered already, or ended).
  Status decide(const std::string& callID, ToolDecision decision);

 private:
  Mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::optional<ToolDecision>, std::less<>> waiting_ GUARDED_BY(mu_);
};

}  // namespace quenlo::app
