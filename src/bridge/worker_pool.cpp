#include "bridge/worker_pool.h"

#include <sched.h>

#include <algorithm>

namespace quenlo::bridge {

std::size_t usable_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // hardware_concurrency() counts every core of the machine, also those this process was
  // kept off (taskset, a container's CPU set).
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    return std::max(1, CPU_COUNT(&allowed));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

WorkerPool::WorkerPool(WorkerLimits limits)
    : limits_{.threads = std::max<std::size_t>(1, limits.threads),
              .busy = std::max<std::size_t>(1, limits.busy),
              .patience = limits.patience} {
  {
    MutexLock lock(mu_);
    started_.resize(limits_.threads);
  }
  threads_.reserve(limits_.threads);
  for (std::size_t worker = 0; worker < limits_.threads; ++worker) {
    threads_.emplace_back([this, worker] { work(worker); });
  }
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::enqueue(std::function<void()> connection) {
  {
    MutexLock lock(mu_);
    queue_.push_back(std::move(connection));
  }
  changed_.notify_one();
}

void WorkerPool::shutdown() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

WorkerPool::RecentStarts WorkerPool::recent_starts(Clock::time_point now) const {
  RecentStarts recent;
  for (const auto& started : started_) {
    if (!started || now - *started >= limits_.patience) continue;
    ++recent.count;
    recent.first_expiry = std::min(recent.first_expiry, *started + limits_.patience);
  }
  return recent;
}

void WorkerPool::work(std::size_t worker) {
  MutexLock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) {
        // A worker still waiting for a turn would otherwise sleep until its turn came.
        changed_.notify_all();
        return;
      }
      changed_.wait(lock.native());
      continue;
    }
    const auto now = Clock::now();
    if (const auto recent = recent_starts(now); recent.count >= limits_.busy) {
      changed_.wait_until(lock.native(), recent.first_expiry);
      continue;
    }
    auto connection = std::move(queue_.front());
    queue_.pop_front();
    started_[worker] = now;
    // Idle workers and those waiting for a turn share one condition: the one woken for this
    // connection has taken it, so another must look at the rest.
    if (!queue_.empty()) changed_.notify_one();
    lock.unlock();
    connection();
    lock.lock();
    started_[worker].reset();
  }
}

}  // namespace quenlo::bridge
