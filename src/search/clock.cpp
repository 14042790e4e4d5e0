/*
 * Provides one steady_clock-based clock for the whole process, built on the first call and shared
 * by every caller; it holds no state.
 */
#include "search/clock.h"

namespace quenlo::search {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  bool wait(const Context& ctx, Duration duration) const override {
    return ctx.wait_for(duration);
  }
};

}  // namespace

std::shared_ptr<const Clock> systemClock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace quenlo::search
