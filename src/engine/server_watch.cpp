// The crash watcher of Server: restarts a dead engine with growing pauses, and after a run of
// failed attempts waits a long pause before trying again. It never gives up on its own; only
// the end of its context stops it.
#include <fmt/format.h>

#include "common/log.h"
#include "common/time_text.h"
#include "engine/server_process.h"

namespace quenlo::engine {

std::chrono::milliseconds Server::pauseBeforeRestart(std::chrono::milliseconds delay) {
  const ServerTiming& timing = options_.timing;
  std::chrono::steady_clock::time_point started;
  {
    ReaderLock lock(mu_);
    started = lastStartTime_;
  }
  // Counted from the start attempt, not from readiness. With the default times, an engine still
  // not ready after 60 s falls inside the 120 s window and turns the fallback on as well.
  const auto run_duration = std::chrono::steady_clock::now() - started;
  if (mtpFallbackDisabled_ || config_.SpecType.empty() || run_duration >= timing.speculative_crash_window) {
    return delay;
  }
  // Nothing turns this back, so the short pause is given at most once per Server.
  mtpFallbackDisabled_ = true;
  log::warn("[server] speculative decoding crash detected, restarting without speculative decoding",
            {{"run_duration", run_duration}, {"spec_type", config_.SpecType}});
  return timing.speculative_restart_delay;
}

void Server::WatchWithCallback(const Context& ctx, StatusCallback on_status, std::function<void()> on_restart) {
  const ServerTiming& timing = options_.timing;
  auto report = [&](bool running, std::string error) {
    SetStatus(running, std::move(error));
    if (on_status) on_status(Status());
  };
  for (;;) {
    auto delay = timing.first_restart_delay;
    int attempts = 0;
    while (!ctx.done()) {
      if (IsRunning()) {
        if (ctx.wait_for(timing.watch_interval)) return;
        continue;
      }
      // With the default times and no fallback, the ten pauses are 2, 4, 8, 16 and 32 s, then 60 s
      // five times.
      if (attempts >= timing.max_restart_attempts) break;
      const auto pause = pauseBeforeRestart(delay);
      ++attempts;
      report(false, fmt::format("server crashed, restarting in {} (attempt {}/{})", format_duration(pause),
                                attempts, timing.max_restart_attempts));
      if (ctx.wait_for(pause)) return;
      auto started = Start();
      // Doubled even when the fallback's 1 s pause was used, so the next pause is then 4 s.
      delay = std::min(delay * 2, timing.max_restart_delay);
      if (!started) {
        report(false, "restart failed: " + started.error().message());
        continue;
      }
      if (auto ready = WaitForReady(timing.restart_ready_timeout, ctx); !ready) {
        if (ctx.done()) return;
        // The process may still be alive here. Writing it off makes IsRunning false, so the loop
        // comes round to Start, which stops it first.
        report(false, "server not ready after restart: " + ready.error().message());
        continue;
      }
      SetStatus(true, "");
      if (on_restart) on_restart();
      if (on_status) on_status(Status());
      // Only an engine that became ready resets the count; one that merely spawned does not.
      delay = timing.first_restart_delay;
      attempts = 0;
    }
    if (ctx.done()) return;
    report(false, fmt::format("server crashed repeatedly ({} times), waiting {} before next attempt",
                              timing.max_restart_attempts, format_duration(timing.repeated_crash_pause)));
    // Afterwards the outer loop begins again with the first delay and no attempts counted.
    if (ctx.wait_for(timing.repeated_crash_pause)) return;
  }
}

}  // namespace quenlo::engine
