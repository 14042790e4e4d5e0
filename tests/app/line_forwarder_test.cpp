// Engine output reaches the page in the order it was written, without making the engine's
// reader wait, and a page that falls behind loses the oldest lines.
#include "app/line_forwarder.h"

#include <gtest/gtest.h>

#include <future>

namespace quenlo::app {
namespace {

TEST(LineForwarder, DeliversInOrderAndEverythingBeforeStopping) {
  std::vector<std::string> delivered;
  {
    LineForwarder forwarder([&](const std::string& line) { delivered.push_back(line); });
    for (int i = 0; i < 1000; ++i) forwarder.push("line " + std::to_string(i));
  }
  ASSERT_EQ(delivered.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(delivered[static_cast<size_t>(i)], "line " + std::to_string(i));
}

TEST(LineForwarder, ASlowPageLosesTheOldestLinesNotTheWriter) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<std::string> delivered;
  {
    LineForwarder forwarder([&](const std::string& line) {
      released.wait();  // the page is stuck until every line has been pushed
      delivered.push_back(line);
    });
    const size_t pushed = LineForwarder::kMaxQueuedLines + 100;
    for (size_t i = 0; i < pushed; ++i) forwarder.push(std::to_string(i));  // never blocks
    release.set_value();
  }
  ASSERT_FALSE(delivered.empty());
  EXPECT_LE(delivered.size(), LineForwarder::kMaxQueuedLines + 1);
  EXPECT_EQ(delivered.back(), std::to_string(LineForwarder::kMaxQueuedLines + 99));  // the newest survives
}

}  // namespace
}  // namespace quenlo::app
