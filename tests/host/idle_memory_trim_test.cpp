// The idle trim: once per quiet period after activity, never while calls keep coming.
#include <gtest/gtest.h>

#include <thread>

#include "host/idle_memory_trim.h"

namespace quenlo::host {
namespace {

using namespace std::chrono_literals;

// Polls for up to 10 seconds, so a slow machine delays the test instead of failing it. The count
// is a lower bound; callers check the exact number themselves.
bool waitForTrims(const IdleMemoryTrim& trim, int count) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (trim.trims() >= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(IdleMemoryTrim, TrimsOnceAfterEachQuietPeriodAndNeverDuringActivity) {
  IdleMemoryTrim trim(500ms);
  // 700 ms is longer than the quiet period of 500 ms, so a trim that needed no activity first
  // would show here.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(trim.trims(), 0) << "nothing happened yet";

  trim.noteActivity();
  ASSERT_TRUE(waitForTrims(trim, 1));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(trim.trims(), 1) << "one trim per quiet period";

  // Calls 20 ms apart for a whole second span two quiet periods, yet no gap between them comes
  // near 500 ms. The second trim may follow only after the loop ends.
  for (auto until = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < until;) {
    trim.noteActivity();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(trim.trims(), 1) << "calls kept coming";
  EXPECT_TRUE(waitForTrims(trim, 2));
}

}  // namespace
}  // namespace quenlo::host
