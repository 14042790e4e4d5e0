/*
 * Two parts are tested here: a group that runs named tasks and can be waited for, and the log that
 * writes entries as JSON lines. They meet in the first test, where an exception thrown by a task
 * ends up as a log entry that the capture can find. The remaining tests cover giving up on a slow
 * task, the order of keys in a line, and the level filter.
 */
#include <gtest/gtest.h>

#include "common/context.h"
#include "common/log.h"
#include "common/tasks.h"
#include "support/log_capture.h"

namespace quenlo {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, AThrowingTaskIsLoggedAndTheGroupStillDrains) {
  testing::LogCapture logs;
  TaskGroup tasks;
  std::atomic<int> done = 0;
  tasks.launch("boom", [] { throw std::runtime_error("bad"); });
  for (int i = 0; i < 5; ++i) tasks.launch("count", [&] { ++done; });
  tasks.wait();
  EXPECT_EQ(done, 5);
  auto entry = logs.find("[task] task failed with an exception");
  ASSERT_TRUE(entry);
  EXPECT_EQ(testing::field(*entry, "task"), "boom");
  EXPECT_EQ(testing::field(*entry, "error"), "bad");
}

TEST(TaskGroup, WaitForGivesUpOnATaskThatDoesNotEnd) {
  TaskGroup tasks;
  auto ctx = Context::background().with_cancel();
  // The task holds a copy of ctx, yet the cancel below reaches it, so copies share one state.
  tasks.launch("slow", [ctx] { ctx.wait_for(1h); });
  EXPECT_FALSE(tasks.wait_for(20ms));
  ctx.cancel();
  EXPECT_TRUE(tasks.wait_for(1h));
}

TEST(Log, FileLineHasLevelThenFieldsInOrderThenTimeThenMessage) {
  log::Entry entry{log::Level::warn, std::chrono::system_clock::now(), "[db] done",
                   {{"b", 2}, {"a", "x"}, log::err(Error("disk full")), {"took", 1500ms}}};
  std::string line = log::format_json_line(entry);
  // ordered_json keeps the keys as they stand in the line; the plain json type would sort them and
  // hide a wrong order.
  auto parsed = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (auto& [key, value] : parsed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "b", "a", "error", "took", "time", "message"}));
  EXPECT_EQ(parsed["level"], "warn");
  EXPECT_EQ(parsed["error"], "disk full");
  // A duration is written as a plain number of milliseconds.
  EXPECT_EQ(parsed["took"], 1500);
  EXPECT_EQ(parsed["message"], "[db] done");
}

TEST(Log, EntriesBelowTheActiveLevelAreDropped) {
  testing::LogCapture logs;
  log::set_level(log::Level::info);
  log::debug("hidden");
  log::info("shown");
  EXPECT_EQ(logs.count("hidden"), 0u);
  EXPECT_EQ(logs.count("shown"), 1u);
}

}  // namespace
}  // namespace quenlo
