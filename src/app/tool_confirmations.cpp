/*
 * Hands a decision to the waiting turn through a map of optionals: no entry means nobody waits, an
 * empty one means undecided, a filled one means answered. ask() creates the entry, watches it
 * under the lock and erases it; decide() fills it once and wakes the waiters.
 */
#include "app/tool_confirmations.h"

#include <chrono>

namespace quenlo::app {
namespace {

// A stop is noticed within this, even if nothing else wakes the wait.
constexpr auto kStopPoll = std::chrono::milliseconds(100);

}  // namespace

Result<ToolDecision> parseToolDecision(std::string_view text) {
  constexpr std::pair<std::string_view, ToolDecision> kNames[] = {{"once", ToolDecision::once},
                                                                  {"conversation", ToolDecision::conversation},
                                                                  {"always", ToolDecision::always},
                                                                  {"deny", ToolDecision::deny}};
  for (const auto& [name, decision] : kNames) {
    if (name == text) return decision;
  }
  return failf("unknown decision \"{}\" (once, conversation, always or deny)", text);
}

std::optional<ToolDecision> ToolConfirmations::ask(const Context& ctx, const std::string& callID,
                                                   const std::function<void()>& announce) {
  {
    MutexLock lock(mu_);
    // Registered before announce(), so an answer that comes while the page is still being told
    // finds its entry.
    waiting_[callID] = std::nullopt;
  }
  announce();
  // A stop wakes the wait at once; the poll is only the fallback.
  auto wake = ctx.on_cancel([this] {
    // Taking the lock keeps the notification from falling between the loop's check and its wait.
    MutexLock lock(mu_);
    changed_.notify_all();
  });
  MutexLock lock(mu_);
  std::optional<ToolDecision> decision;
  for (;;) {
    // The decision is read before the stop is checked, so an answer already given when the stop
    // comes still counts.
    decision = waiting_[callID];
    if (decision || ctx.done()) break;
    changed_.wait_for(lock.native(), kStopPoll);
  }
  waiting_.erase(callID);
  return decision;
}

Status ToolConfirmations::decide(const std::string& callID, ToolDecision decision) {
  MutexLock lock(mu_);
  auto waiting = waiting_.find(callID);
  if (waiting == waiting_.end() || waiting->second) return fail("这次工具调用已不再等待确认");
  waiting->second = decision;
  changed_.notify_all();
  return {};
}

}  // namespace quenlo::app
