// Hands the engine's output lines to the page in the order they were written. The engine's
// reader thread must never wait for the page, so lines go into a queue and one thread of their
// own delivers them; a page that cannot keep up loses the oldest lines, not the newest.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "common/thread_annotations.h"

namespace quenlo::app {

class LineForwarder {
 public:
  static constexpr size_t kMaxQueuedLines = 5000;

  explicit LineForwarder(std::function<void(const std::string&)> deliver);
  // Delivers what is queued, then stops.
  ~LineForwarder();
  LineForwarder(const LineForwarder&) = delete;
  LineForwarder& operator=(const LineForwarder&) = delete;

  void push(std::string line);

 private:
  void run();

  std::function<void(const std::string&)> deliver_;
  Mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> lines_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;             // last: starts once the members above exist
};

}  // namespace quenlo::app
