// Hands the allocator's free memory back to the system once the program has gone quiet. Work
// such as listing thousands of conversations leaves megabytes freed but held in the
// allocator's arenas (one per thread that allocated), which an idle program would otherwise
// keep for good.
//
// Threads: one of its own, which waits for a quiet period after activity and then trims once;
// noteActivity() may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quenlo::host {

class IdleMemoryTrim {
 public:
  // Trims once `quiet` has passed since the last activity; nothing happens before the first.
  explicit IdleMemoryTrim(std::chrono::milliseconds quiet);
  ~IdleMemoryTrim();
  IdleMemoryTrim(const IdleMemoryTrim&) = delete;
  IdleMemoryTrim& operator=(const IdleMemoryTrim&) = delete;

  // Something ran (a page call, start-up): the next trim waits for quiet after it.
  void noteActivity();
  // How many times memory was trimmed, for tests.
  int trims() const;

 private:
  void run();

  const std::chrono::milliseconds quiet_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::steady_clock::time_point lastActivity_;  // guarded by mutex_
  bool pending_ = false;                                // guarded by mutex_
  bool stopping_ = false;                               // guarded by mutex_
  int trims_ = 0;                                       // guarded by mutex_
  std::thread thread_;
};

}  // namespace quenlo::host
