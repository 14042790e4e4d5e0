// A provider with its circuit breaker. A provider that keeps failing is skipped for a while
// instead of costing every search its time-out: after FailureThreshold failures in a row the
// breaker opens; once ResetTimeout has passed since the last failure it lets calls through
// again (half-open), and the next recorded result closes or re-opens it.
//
//   closed    --failure, count reaches threshold-->  open
//   closed    --success-->                           closed (count 0)
//   open      --asked within ResetTimeout-->         open (provider skipped)
//   open      --asked after ResetTimeout-->          half-open (provider called)
//   half-open --success-->                           closed (count 0)
//   half-open --failure-->                           open, timer restarted
//
// Thread-safe: each breaker guards its state with its own mutex. Asking and recording are
// separate steps, so while half-open every caller that asks is let through until one of them
// records a result.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/clock.h"
#include "search/types.h"

namespace quenlo::search {

enum class CircuitState { Closed = 0, Open = 1, HalfOpen = 2 };

// "closed", "open", "half-open", or "unknown" for any other value.
std::string_view String(CircuitState state);

struct CircuitSettings {
  int FailureThreshold = 3;               // failures that open the breaker
  Clock::Duration ResetTimeout = std::chrono::seconds(30);  // open time after the last failure
  int MaxRetries = 0;                     // extra attempts after a failed one, per chain call
};

// The breaker's state at one moment, for logs and tests.
struct CircuitSnapshot {
  CircuitState State = CircuitState::Closed;
  int Failures = 0;  // failures since the last success
  std::optional<Clock::TimePoint> LastFailureAt;
};

class ProviderWithCircuit {
 public:
  // An empty category list serves every category.
  ProviderWithCircuit(std::shared_ptr<const Provider> provider, CircuitSettings settings,
                      std::vector<std::string> categories,
                      std::shared_ptr<const Clock> clock = systemClock());

  const Provider& provider() const { return *provider_; }
  const CircuitSettings& settings() const { return settings_; }
  const std::vector<std::string>& categories() const { return categories_; }
  // Whether this provider serves `category` (exact, case-sensitive comparison).
  bool serves(std::string_view category) const;

  // True when calls must skip the provider now; an open breaker whose reset time-out has
  // passed turns half-open and answers false.
  bool IsOpen();
  void recordSuccess();
  // Counts a failure and returns the state right after it.
  CircuitSnapshot recordFailure();
  CircuitSnapshot snapshot() const;

 private:
  const std::shared_ptr<const Provider> provider_;
  const CircuitSettings settings_;
  const std::vector<std::string> categories_;
  const std::shared_ptr<const Clock> clock_;

  mutable std::mutex mu_;
  CircuitSnapshot state_;  // guarded by mu_
};

}  // namespace quenlo::search
