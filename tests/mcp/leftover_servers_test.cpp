/*
 * Checks that process groups recorded by one run are ended by a later one, and that nothing else
 * is. Real shell groups are started, a record file is written either by RecordServerGroups or by
 * hand, and KillLeftoverServers then reads it and returns how many processes it ended. The groups
 * are children of the test, so each test reaps its own with waitpid.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "engine/process_launch.h"
#include "mcp/leftover_servers.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "mcp_test_support.h"

namespace quenlo::mcp {
namespace {

// A group of two processes, as npx and its node make.
pid_t startGroup() {
  // The final wait leaves the shell something to do after its second sleep, so it stays as the
  // group's leader beside both sleeps.
  auto launched = engine::LaunchInOwnGroup({.executable = "/bin/sh", .args = {"-c", "sleep 600 & sleep 600; wait"}});
  EXPECT_TRUE(launched) << launched.error().message();
  close(launched->output_fd);
  return launched->pid;
}

TEST(LeftoverServers, EndsTheRecordedGroupsAndNothingElse) {
  quenlo::testing::TempDir app;
  const auto record = app / "data" / "mcp-servers.json";
  const pid_t recorded = startGroup();
  const pid_t other = startGroup();
  ASSERT_TRUE(RecordServerGroups(record, {recorded}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both sleeps started

  EXPECT_EQ(KillLeftoverServers(record), 3);  // the shell and its two sleeps
  EXPECT_FALSE(std::filesystem::exists(record));
  ::waitpid(recorded, nullptr, 0);
  EXPECT_TRUE(testing::WaitGroupGone(recorded));
  // The second group was never recorded and must survive.
  EXPECT_TRUE(testing::GroupRuns(other));
  ::kill(-other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

TEST(LeftoverServers, ARecordOfAnotherProcessOrNoneEndsNothing) {
  quenlo::testing::TempDir app;
  const auto record = app / "mcp-servers.json";
  EXPECT_EQ(KillLeftoverServers(record), 0);  // no record
  const pid_t group = startGroup();
  std::string bootId = quenlo::testing::read_file("/proc/sys/kernel/random/boot_id");
  // The file ends in a newline, which inside a JSON string would make the record unreadable and
  // the second case pass for the wrong reason.
  bootId.erase(bootId.find_last_not_of('\n') + 1);
  const std::string groupText = std::to_string(group);
  const std::string records[] = {
      R"({"boot_id": "another boot", "groups": [{"pid": )" + groupText + R"(, "start_time": 0}]})",
      // This boot, but the id now belongs to a process that started later than the recorded one.
      R"({"boot_id": ")" + bootId + R"(", "groups": [{"pid": )" + groupText + R"(, "start_time": 99999999999}]})",
      R"({"boot_id": ")" + bootId + R"(", "groups": "unreadable"})",
  };
  for (const auto& text : records) {
    SCOPED_TRACE(text);
    // Written anew each round, because even a refused record is removed.
    quenlo::testing::write_file(record, text);
    EXPECT_EQ(KillLeftoverServers(record), 0);
    EXPECT_FALSE(std::filesystem::exists(record));
  }
  EXPECT_TRUE(testing::GroupRuns(group));
  ::kill(-group, SIGKILL);
  ::waitpid(group, nullptr, 0);
}

}  // namespace
}  // namespace quenlo::mcp
