// Time as the circuit breakers and the retry back-off see it. The real clock is the default;
// tests substitute a manual one so that a 30-second reset time-out takes no waiting.
#pragma once

#include <chrono>
#include <memory>

#include "common/context.h"

namespace quenlo::search {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Waits `duration` unless `ctx` ends first; true when the context ended.
  virtual bool wait(const Context& ctx, Duration duration) const = 0;
};

// The monotonic system clock; waits through the context.
std::shared_ptr<const Clock> systemClock();

}  // namespace quenlo::search
