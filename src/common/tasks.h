// Named background tasks whose owner can wait for them. Replaces bare detached threads: a
// task that throws is logged instead of ending the process, and shut-down can wait (bounded)
// for the tasks that must finish before the stores close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quenlo {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for every task: a task must never outlive what it captured.
  ~TaskGroup();

  void launch(std::string name, std::function<void()> work);

  // Waits until no task runs.
  void wait();
  // Waits at most `timeout`; true when every task has ended.
  bool wait_for(std::chrono::steady_clock::duration timeout);
  size_t running() const;

 private:
  void finished(std::thread::id id);

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ended_;
  size_t running_ = 0;
};

}  // namespace quenlo
