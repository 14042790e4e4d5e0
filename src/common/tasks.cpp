/*
 * Runs each task on its own thread and counts those still running. A finishing task records its
 * thread id and lowers the count; the next launch, or the destructor, joins the thread.
 */
#include "common/tasks.h"

#include <algorithm>
#include <exception>

#include "common/log.h"

namespace quenlo {

TaskGroup::~TaskGroup() {
  wait();
  // Joining under the lock cannot deadlock here: wait() saw the count at zero, so no task still
  // needs the mutex in finished().
  std::lock_guard lock(mutex_);
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void TaskGroup::launch(std::string name, std::function<void()> work) {
  std::lock_guard lock(mutex_);
  // Reap threads that have ended so the list does not grow over a long run.
  std::erase_if(threads_, [&](std::thread& thread) {
    if (std::find(ended_.begin(), ended_.end(), thread.get_id()) == ended_.end()) return false;
    thread.join();
    return true;
  });
  // The system may reuse the id of a joined thread; a stale entry would make a later launch join a
  // running task.
  ended_.clear();
  ++running_;
  threads_.emplace_back([this, name = std::move(name), work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      log::error("[task] task failed with an exception", {{"task", name}, {"error", e.what()}});
    } catch (...) {
      log::error("[task] task failed with an unknown exception", {{"task", name}});
    }
    finished(std::this_thread::get_id());
  });
}

void TaskGroup::finished(std::thread::id id) {
  std::lock_guard lock(mutex_);
  ended_.push_back(id);
  --running_;
  idle_.notify_all();
}

void TaskGroup::wait() {
  std::unique_lock lock(mutex_);
  // A task must not wait on its own group, as it counts itself as running.
  idle_.wait(lock, [&] { return running_ == 0; });
}

bool TaskGroup::wait_for(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [&] { return running_ == 0; });
}

size_t TaskGroup::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace quenlo
