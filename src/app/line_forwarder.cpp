/*
 * Runs one worker thread that takes queued lines oldest first and passes them to a callback, with
 * the queue and the stop flag shared under one mutex.
 */
#include "app/line_forwarder.h"

namespace quenlo::app {

LineForwarder::LineForwarder(std::function<void(const std::string&)> deliver)
    : deliver_(std::move(deliver)), thread_([this] { run(); }) {}

LineForwarder::~LineForwarder() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void LineForwarder::push(std::string line) {
  {
    MutexLock lock(mutex_);
    if (lines_.size() >= kMaxQueuedLines) lines_.pop_front();
    lines_.push_back(std::move(line));
  }
  wake_.notify_one();
}

void LineForwarder::run() {
  MutexLock lock(mutex_);
  for (;;) {
    while (!stopping_ && lines_.empty()) wake_.wait(lock.native());
    if (lines_.empty()) return;  // stopping, and everything delivered
    auto line = std::move(lines_.front());
    lines_.pop_front();
    // The lock is released for the callback, so a slow deliver_ does not block push().
    lock.unlock();
    deliver_(line);
    lock.lock();
  }
}

}  // namespace quenlo::app
