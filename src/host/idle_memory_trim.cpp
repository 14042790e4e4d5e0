#include "host/idle_memory_trim.h"

#include <malloc.h>

namespace quenlo::host {

IdleMemoryTrim::IdleMemoryTrim(std::chrono::milliseconds quiet) : quiet_(quiet), thread_([this] { run(); }) {}

IdleMemoryTrim::~IdleMemoryTrim() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void IdleMemoryTrim::noteActivity() {
  {
    std::lock_guard lock(mutex_);
    lastActivity_ = std::chrono::steady_clock::now();
    if (pending_) return;  // the waiting thread sees the new time when its wait ends
    pending_ = true;
  }
  changed_.notify_all();
}

int IdleMemoryTrim::trims() const {
  std::lock_guard lock(mutex_);
  return trims_;
}

void IdleMemoryTrim::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return pending_ || stopping_; });
    if (stopping_) return;
    // Wait until the last activity is `quiet_` old; activity meanwhile moves the end on.
    while (!stopping_ && std::chrono::steady_clock::now() < lastActivity_ + quiet_) {
      changed_.wait_until(lock, lastActivity_ + quiet_);
    }
    if (stopping_) return;
    pending_ = false;
    lock.unlock();
    ::malloc_trim(0);
    lock.lock();
    ++trims_;
  }
}

}  // namespace quenlo::host
