/*
 * Fills held_ before the release store of its address, so acquiring readers see a complete record.
 */
#include "app/running.h"

#include <stdexcept>

namespace quenlo::app {

void RunningRecord::publish(Running running) {
  if (get() != nullptr) throw std::logic_error("the running record is published once");
  held_.emplace(std::move(running));
  published_.store(&*held_, std::memory_order_release);
}

}  // namespace quenlo::app
