// The bridge's worker pool: how many connections it serves at once, in which order, when a long
// one stops counting, and what shutdown still serves.
#include "bridge/worker_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace quenlo::bridge {
namespace {

using namespace std::chrono_literals;

constexpr auto kLongPatience = std::chrono::hours(1);

// Connections that hold their worker until they are let go, and record the order they started in.
class HeldConnections {
 public:
  std::function<void()> connection(int id) {
    return [this, id] {
      std::unique_lock lock(mutex_);
      started_.push_back(id);
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_ > id || releaseAll_; });
    };
  }

  // Waits until `count` have started (or gives up after a while) and tells which have.
  std::vector<int> waitForStarts(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return started_.size() >= count; });
    return started_;
  }

  std::vector<int> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

  // Lets go of every connection with an id below `id`.
  void releaseBelow(int id) {
    std::lock_guard lock(mutex_);
    released_ = id;
    changed_.notify_all();
  }

  void releaseAll() {
    std::lock_guard lock(mutex_);
    releaseAll_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> started_;
  int released_ = 0;
  bool releaseAll_ = false;
};

TEST(WorkerPoolTest, ServesAsManyAtOnceAsItsLimitsAllow) {
  struct Case {
    const char* name;
    WorkerLimits limits;
    size_t atOnce;
  };
  const Case cases[] = {
      {"busy bounds new connections", {.threads = 4, .busy = 2, .patience = kLongPatience}, 2},
      {"threads bound them all", {.threads = 2, .busy = 4, .patience = kLongPatience}, 2},
      {"without patience none counts as busy", {.threads = 3, .busy = 1, .patience = 0ms}, 3},
      {"a busy limit of 0 still serves one", {.threads = 2, .busy = 0, .patience = kLongPatience}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldConnections held;
    WorkerPool pool(c.limits);
    for (int id = 0; id < 5; ++id) pool.enqueue(held.connection(id));
    EXPECT_EQ(held.waitForStarts(c.atOnce).size(), c.atOnce);
    // The others stay queued while these are held, however long that is.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(held.started().size(), c.atOnce);
    held.releaseBelow(1);
    EXPECT_EQ(held.waitForStarts(c.atOnce + 1).size(), c.atOnce + 1);
    held.releaseAll();
  }
}

TEST(WorkerPoolTest, ServesQueuedConnectionsInTheOrderTheyCame) {
  HeldConnections held;
  WorkerPool pool({.threads = 4, .busy = 1, .patience = kLongPatience});
  for (int id = 0; id < 6; ++id) pool.enqueue(held.connection(id));
  for (int id = 0; id < 6; ++id) {
    held.waitForStarts(id + 1);
    held.releaseBelow(id + 1);
  }
  EXPECT_EQ(held.waitForStarts(6), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(WorkerPoolTest, AConnectionHeldPastPatienceNoLongerHoldsUpTheQueue) {
  HeldConnections held;
  WorkerPool pool({.threads = 2, .busy = 1, .patience = 20ms});
  pool.enqueue(held.connection(0));  // an event stream, say: held until the end
  held.waitForStarts(1);
  pool.enqueue(held.connection(1));
  EXPECT_EQ(held.waitForStarts(2), (std::vector<int>{0, 1}));
  held.releaseAll();
}

TEST(WorkerPoolTest, ShutdownServesWhatIsQueuedAndCanBeRepeated) {
  std::atomic<int> served = 0;
  WorkerPool pool({.threads = 2, .busy = 1, .patience = kLongPatience});
  for (int i = 0; i < 20; ++i) pool.enqueue([&] { ++served; });
  pool.shutdown();
  EXPECT_EQ(served, 20);
  pool.shutdown();
}

TEST(WorkerPoolTest, UsableCoresAreThoseTheProcessMayRunOn) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(usable_cores(), static_cast<size_t>(CPU_COUNT(&before)));
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usable_cores(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
}

}  // namespace
}  // namespace quenlo::bridge
