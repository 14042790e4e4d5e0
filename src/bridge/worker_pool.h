// The bridge's workers. The server hands each connection to one of them, which serves it from
// start to end: its requests and, between them, the wait for the next one. Open event streams,
// slow calls (a model switch) and idle keep-alive connections hold a worker for as long as they
// last, so there are many workers. But every call under way shares the processor with the
// others: with several times more of them than cores, a call that takes a millisecond alone
// takes tens, and the larger a call the more it loses. So a queued connection starts only while
// fewer than `busy` of the connections started within the last `patience` are still served: a
// burst of calls is served a few at a time, in the order they came, and a connection held for
// longer stops counting, so it never keeps the queue waiting for more than `patience`.
//
// Thread safety: enqueue() may be called from any thread; shutdown() from any thread but a
// worker. The state lock is only held to take a connection from the queue or to mark one
// finished, never while one is served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"

namespace quenlo::bridge {

struct WorkerLimits {
  std::size_t threads = 16;  // connections served at once, at most
  std::size_t busy = 4;      // of them started within `patience`, at most (at least 1)
  std::chrono::milliseconds patience{50};
};

// The cores this process may run on (its CPU affinity), at least 1.
std::size_t usable_cores();

class WorkerPool {
 public:
  explicit WorkerPool(WorkerLimits limits);
  // Shuts down first.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Serves `connection` on a worker once it is its turn.
  void enqueue(std::function<void()> connection);
  // Serves what is still queued, then ends the workers. Later calls do nothing.
  void shutdown();

 private:
  using Clock = std::chrono::steady_clock;
  struct RecentStarts {
    std::size_t count = 0;                  // served connections started within patience
    Clock::time_point first_expiry = Clock::time_point::max();  // when the oldest of them stops counting
  };

  RecentStarts recent_starts(Clock::time_point now) const REQUIRES(mu_);
  void work(std::size_t worker);

  const WorkerLimits limits_;
  Mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  // Per worker: when the connection it serves started; none while it waits.
  std::vector<std::optional<Clock::time_point>> started_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;  // started in the constructor, joined by shutdown()
};

}  // namespace quenlo::bridge
