// The real nvidia-smi runner, driven with small shell scripts standing in for the tool.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "support/processes.h"
#include "support/temp_dir.h"
#include "system/gpu_tool.h"

namespace quenlo::system {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

// Runs NvidiaSmi against small executable shell scripts that script() writes into a temporary
// folder. run() must give back the tool's standard output, or an error when the tool is absent,
// fails or exceeds its time limit. The time-limit test also follows the process ids the scripts
// leave in files, to prove that neither the tool nor its child survives. SearchPath swaps PATH for
// the tests that look the tool up by name.
std::filesystem::path script(const TempDir& dir, const std::string& name, const std::string& body) {
  auto path = dir / name;
  testing::write_file(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// Sets PATH for one test and puts the old value back.
class SearchPath {
 public:
  // PATH belongs to the whole process, so the object has to outlive the construction and use of
  // the tool under test.
  explicit SearchPath(const std::string& value) {
    // Copied into a string because the pointer from getenv may no longer be valid after setenv.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~SearchPath() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
    else ::unsetenv("PATH");
  }

 private:
  // Empty when PATH was not set at all, which differs from an empty PATH; the destructor then
  // removes the variable.
  std::optional<std::string> old_;
};

TEST(NvidiaSmiTest, PassesArgumentsAndReturnsStandardOutputOnly) {
  TempDir dir;
  // The shell's printf repeats its format for each argument, so "two words" on a single line shows
  // that it arrived as one argument. The line sent to standard error must not turn up in the
  // output.
  NvidiaSmi tool(script(dir, "tool", R"(printf '%s\n' "$@"; echo noise >&2)"));
  EXPECT_TRUE(tool.present());
  auto output = tool.run({"--query-gpu=memory.total", "two words"});
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(*output, "--query-gpu=memory.total\ntwo words\n");
}

TEST(NvidiaSmiTest, ReadsOutputThatArrivesInPiecesOrOverflowsThePipe) {
  TempDir dir;
  struct Case {
    std::string name;
    // The pause splits the first output in two, so a reader that stops after one successful read
    // loses "two".
    std::string body;
    std::string output;
  } cases[] = {
      {"in pieces", "echo one; sleep 0.2; echo two", "one\ntwo\n"},
      // More than a pipe holds: the tool cannot finish until its output is read.
      {"beyond the pipe", "head -c 300000 /dev/zero | tr '\\0' x", std::string(300000, 'x')},
  };
  for (const auto& c : cases) {
    NvidiaSmi tool(script(dir, "tool", c.body));
    auto output = tool.run({});
    ASSERT_TRUE(output) << c.name << ": " << output.error().message();
    EXPECT_EQ(*output, c.output) << c.name;
  }
}

TEST(NvidiaSmiTest, ReportsFailures) {
  TempDir dir;
  // Written without script(), which is what sets the execute permission.
  testing::write_file(dir / "not-executable", "#!/bin/sh\necho hi\n");
  struct Case {
    std::string name;
    std::filesystem::path tool;
    // A file that exists but cannot be executed counts as absent, and run() then reports it as not
    // found.
    bool present;
    std::string error;
  } cases[] = {
      {"exit status", script(dir, "fails", "echo partial; exit 3"), true, "exit status 3"},
      {"killed", script(dir, "killed", "kill -9 $$"), true, "signal: 9"},
      {"missing", dir / "absent", false, (dir / "absent").string() + " not found"},
      {"not executable", dir / "not-executable", false,
       (dir / "not-executable").string() + " not found"},
  };
  for (const auto& c : cases) {
    NvidiaSmi tool(c.tool);
    EXPECT_EQ(tool.present(), c.present) << c.name;
    auto output = tool.run({});
    ASSERT_FALSE(output) << c.name;
    EXPECT_EQ(output.error().message(), c.error) << c.name;
  }
}

pid_t pidIn(const std::filesystem::path& file) {
  try {
    return std::stoi(testing::read_file(file));
  } catch (const std::exception&) {
    // 0 stands for no usable number. Callers must check for it, because kill() takes 0 as the
    // caller's whole process group.
    return 0;
  }
}

// Polls because a killed process dies when it is next scheduled, not when kill() returns.
bool endsWithinSeconds(pid_t pid) {
  // Counts only the sleeps, so the real limit is slightly above 5 seconds.
  for (auto waited = 0ms; waited < 5s && testing::process_runs(pid); waited += 10ms) {
    std::this_thread::sleep_for(10ms);
  }
  return !testing::process_runs(pid);
}

// A hung driver keeps nvidia-smi waiting for minutes; the caller must get control back, and
// nothing the tool started may be left running or unreaped.
TEST(NvidiaSmiTest, KillsAToolThatDoesNotFinishInTime) {
  struct Case {
    std::string name;
    // Three ways to hang. In the first, neither the output nor the process ends. In the second,
    // the output ends at once but the process stays, so waiting for the exit needs the limit too.
    // In the third, the tool exits but the sleeper has inherited the pipe, so the end of the
    // output never comes.
    std::string body;
  } cases[] = {
      {"never answers", "sleep 30 & echo $! > sleeper.pid; wait"},
      {"closes its output but keeps running",
       "exec >/dev/null; sleep 30 & echo $! > sleeper.pid; wait"},
      {"ends but its child keeps the output open", "sleep 30 & echo $! > sleeper.pid"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that a pid file of the case before cannot be read by mistake.
    TempDir dir;
    auto path =
        script(dir, "tool", "cd '" + dir.path().string() + "' && echo $$ > tool.pid\n" + c.body);
    NvidiaSmi tool(path, 500ms);
    auto started = std::chrono::steady_clock::now();
    auto output = tool.run({});
    auto took = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(output) << c.name;
    EXPECT_EQ(output.error().message(), path.string() + " did not answer within 500ms") << c.name;
    // Far below the 30 seconds of the sleeper, so simply waiting for it to end would fail.
    EXPECT_LT(took, 10s) << c.name;
    pid_t toolPid = pidIn(dir / "tool.pid"), sleeperPid = pidIn(dir / "sleeper.pid");
    ASSERT_GT(toolPid, 0) << c.name;
    ASSERT_GT(sleeperPid, 0) << c.name;
    // Signal 0 only tests whether the process exists. A dead but unreaped child still exists for
    // kill(), so ESRCH proves that it was reaped.
    bool toolReaped = ::kill(toolPid, 0) == -1 && errno == ESRCH;
    EXPECT_TRUE(toolReaped) << c.name << ": the tool was not reaped";
    EXPECT_TRUE(endsWithinSeconds(sleeperPid)) << c.name << ": the tool's child still runs";
  }
}

TEST(NvidiaSmiTest, FindsTheToolOnTheSearchPath) {
  TempDir empty, installed;
  script(installed, "nvidia-smi", "echo 12288");
  {
    // The folder without the tool comes first, so the search has to go on to the second entry.
    SearchPath path(empty.path().string() + ":" + installed.path().string());
    NvidiaSmi tool;
    EXPECT_TRUE(tool.present());
    EXPECT_EQ(tool.run({}).value_or("failed"), "12288\n");
  }
  {
    SearchPath path(empty.path().string());
    NvidiaSmi tool;
    EXPECT_FALSE(tool.present());
    auto output = tool.run({});
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message(), "nvidia-smi not found");
  }
}

}  // namespace
}  // namespace quenlo::system
