// No engine outlives the application: not when it is killed outright (the parent-death
// signal), and a leftover from an earlier run is ended at the next start — only this
// application's own, never another llama-server of the user.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "engine_setup.h"
#include "engine/child_process.h"
#include "engine/leftover_engines.h"
#include "engine/proc_table.h"
#include "support/log_capture.h"

namespace quenlo::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EngineSetup;
using testing::Eventually;
using testing::ProcessAlive;

constexpr const char* kHelperDir = "QUENLO_TEST_ENGINE_HOLDER_DIR";

// Run only as the helper process of the next test: starts an engine, says which, and waits to
// be killed.
TEST(EngineLifetime, DISABLED_HolderOfAnEngine) {
  const char* out = std::getenv(kHelperDir);
  ASSERT_NE(out, nullptr);
  EngineSetup setup;
  Server server(setup.config, setup.Options());
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForReady(20s));
  std::ofstream(fs::path(out) / "engine.pid") << setup.LaunchRecords().at(0)["pid"].get<int>();
  std::this_thread::sleep_for(600s);
}

TEST(EngineLifetime, EngineDiesWithAKilledApplication) {
  quenlo::testing::TempDir dir;
  // The holder's own temporary folders go inside this test's, which cleans them up.
  std::vector<std::string> env = {std::string(kHelperDir) + "=" + dir.path().string(),
                                  "TMPDIR=" + dir.path().string(), "PATH=" + std::string(std::getenv("PATH"))};
  auto holder = ChildProcess::Spawn(
      {.executable = "/proc/self/exe",
       .args = {"--gtest_filter=EngineLifetime.DISABLED_HolderOfAnEngine", "--gtest_also_run_disabled_tests"},
       .environment = env},
      [](std::string_view) {});
  ASSERT_TRUE(holder);
  const fs::path pid_file = dir / "engine.pid";
  ASSERT_TRUE(Eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
  const int engine = std::stoi(quenlo::testing::read_file(pid_file));
  ASSERT_TRUE(ProcessAlive(engine));

  kill((*holder)->pid(), SIGKILL);  // no clean-up of any kind runs in the holder
  (*holder)->Wait(0ms);
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(engine); }));
}

// A process group standing in for a leftover engine: a leader and one model instance, both
// running the same program.
struct LeftoverGroup {
  std::unique_ptr<ChildProcess> process;
  pid_t leader = 0;
  ProcInfo info;
};

std::unique_ptr<ChildProcess> spawn_shell(const std::string& script) {
  auto child = ChildProcess::Spawn({.executable = "/bin/sh", .args = {"-c", script}, .environment = {"PATH=/usr/bin:/bin"}},
                                   [](std::string_view) {});
  EXPECT_TRUE(child) << child.error().message();
  return child ? std::move(*child) : nullptr;
}

// Waits until `pid` runs `sleep` (after the shell's exec) and gives what /proc says of it.
std::optional<ProcInfo> sleeping(pid_t pid) {
  std::optional<ProcInfo> info;
  Eventually([&] {
    info = ReadProcInfo("/proc", pid);
    return info && fs::path(info->executable).filename() == "sleep";
  });
  return info;
}

std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> members;
  for (pid_t pid : ListProcessIds("/proc")) {
    auto info = ReadProcInfo("/proc", pid);
    if (info && info->group == group) members.push_back(pid);
  }
  return members;
}

void write_record(const fs::path& file, pid_t pid, std::uint64_t start_time, const std::string& executable,
                  const std::string& boot_id) {
  quenlo::testing::write_file(file, nlohmann::json{{"pid", pid},
                                                   {"start_time", start_time},
                                                   {"executable", executable},
                                                   {"boot_id", boot_id}}.dump());
}

TEST(LeftoverEngines, EndsOnlyTheRecordedEngineGroup) {
  quenlo::testing::TempDir dir;
  const fs::path record = dir / "data/engine.json";
  auto leftover = spawn_shell("sleep 600 & exec sleep 600");
  auto unrelated = spawn_shell("exec sleep 600");  // the user's own, same program
  ASSERT_TRUE(leftover && unrelated);
  auto leader = sleeping(leftover->pid());
  ASSERT_TRUE(leader && sleeping(unrelated->pid()));
  ASSERT_TRUE(Eventually([&] { return group_members(leader->pid).size() == 2; }));
  const std::string boot = ReadBootId("/proc");

  const struct {
    const char* name;
    std::function<void()> write;
  } not_ours[] = {
      {"another start time (the id was reused)",
       [&] { write_record(record, leader->pid, leader->start_time + 1, leader->executable, boot); }},
      {"another program", [&] { write_record(record, leader->pid, leader->start_time, "/usr/bin/other", boot); }},
      {"another boot", [&] { write_record(record, leader->pid, leader->start_time, leader->executable, "old"); }},
      {"an unreadable record", [&] { quenlo::testing::write_file(record, "{\"pid\": \"x\""); }},
      {"no record", [] {}},
  };
  for (const auto& c : not_ours) {
    SCOPED_TRACE(c.name);
    c.write();
    EXPECT_EQ(KillOrphanLlamaServers(record), 0);
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(group_members(leader->pid).size(), 2u);
  }

  quenlo::testing::LogCapture logs;
  ASSERT_TRUE(RecordEngine(record, leftover->pid()));
  EXPECT_EQ(KillOrphanLlamaServers(record), 2);
  EXPECT_EQ(leftover->Wait(0ms).describe(), "signal: killed");
  EXPECT_TRUE(Eventually([&] { return group_members(leader->pid).empty(); }));
  EXPECT_FALSE(unrelated->Exited());
  EXPECT_TRUE(ProcessAlive(unrelated->pid()));
  EXPECT_FALSE(fs::exists(record));
  auto summary = logs.find("cleaned up orphan llama-server process(es)");
  ASSERT_TRUE(summary);
  EXPECT_EQ(quenlo::testing::field(*summary, "count"), 2);
}

TEST(LeftoverEngines, EndsSurvivingModelInstancesOfAGoneEngine) {
  quenlo::testing::TempDir dir;
  const fs::path record = dir / "engine.json";
  const fs::path member_file = dir / "member.pid";
  // The leader starts a model instance and ends (it stays a zombie until this test reaps it).
  auto leftover = spawn_shell("sleep 600 & echo $! > '" + member_file.string() + "'");
  ASSERT_TRUE(leftover);
  ASSERT_TRUE(Eventually([&] { return fs::exists(member_file) && fs::file_size(member_file) > 0; }));
  const pid_t member = std::stoi(quenlo::testing::read_file(member_file));
  auto instance = sleeping(member);
  ASSERT_TRUE(instance);
  ASSERT_TRUE(Eventually([&] { return !ProcessAlive(leftover->pid()); }));

  write_record(record, leftover->pid(), instance->start_time, instance->executable, ReadBootId("/proc"));
  EXPECT_EQ(KillOrphanLlamaServers(record), 1);
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(member); }));
}

TEST(LeftoverEngines, ForgetRemovesOnlyTheNamedEngine) {
  quenlo::testing::TempDir dir;
  const fs::path record = dir / "engine.json";
  ASSERT_TRUE(RecordEngine(record, getpid()));
  ForgetEngine(record, getpid() + 1);
  EXPECT_TRUE(fs::exists(record));
  ForgetEngine(record, getpid());
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace quenlo::engine
