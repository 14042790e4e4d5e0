// The engine supervisor with the stand-in engine as its real child process.
#include "engine/server_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "engine_setup.h"
#include "engine/engine_port.h"
#include "engine/proc_table.h"
#include "engine/server_args.h"
#include "support/local_server.h"
#include "support/processes.h"
#include "support/log_capture.h"

namespace quenlo::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::EngineSetup;
using testing::Eventually;
using testing::ProcessAlive;
using testing::ScopedEnv;

// Returns the pid held by launch record number `start`, counted from 0, or -1 when fewer launches
// were recorded. After a restart, index 0 is still the first engine and index 1 its replacement.
// Under a wrapper script the record holds the engine's own pid, not the script's.
int engine_pid(const EngineSetup& setup, size_t start = 0) {
  auto records = setup.LaunchRecords();
  return records.size() > start ? records[start]["pid"].get<int>() : -1;
}

TEST(ServerProcess, StartsTheEngineWithTheExactCommandLineAndEnvironment) {
  EngineSetup setup;
  setup.config.APIKey = "engine-secret";
  Server server(setup.config, setup.Options());
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForReady(20s)) << server.LastOutput();
  EXPECT_TRUE(server.IsRunning());
  EXPECT_EQ(server.Status(), ProcessStatus{.Running = true});

  auto records = setup.LaunchRecords();
  ASSERT_EQ(records.size(), 1u);
  // The program path stands in front because argv[0] is part of the record, while BuildServerArgs
  // gives only what follows it. Passing false keeps the speculative decoding arguments in.
  std::vector<std::string> expected = {setup.config.ServerPath};
  for (auto& arg : BuildServerArgs(setup.config, false)) expected.push_back(arg);
  EXPECT_EQ(records[0]["argv"].get<std::vector<std::string>>(), expected);
  const std::string folder = fs::path(setup.config.ServerPath).parent_path().string();
  EXPECT_EQ(records[0]["cwd"], folder);
  // The colon after the folder demands that other entries follow it, so the folder is put in front
  // of a PATH and does not replace it. LD_LIBRARY_PATH is checked without the colon, so it may
  // hold the folder alone.
  EXPECT_THAT(records[0]["PATH"].get<std::string>(), StartsWith(folder + ":"));
  EXPECT_THAT(records[0]["LD_LIBRARY_PATH"].get<std::string>(), StartsWith(folder));
  EXPECT_EQ(records[0]["path_variables"].size(), 1u);
  // The record tells only whether the variable was set, so the key's value is not compared here.
  EXPECT_EQ(records[0]["llama_api_key_set"], true);
  EXPECT_THAT(server.LastOutput(), HasSubstr("b10470-stand-in"));

  // The running engine is recorded for the clean-up after a crash, and forgotten after it ended.
  const fs::path record = setup.Options().engine_record;
  EXPECT_TRUE(fs::exists(record));
  ASSERT_TRUE(server.Stop());
  // A stop that was asked for leaves the default status, with neither Running nor Error set, so it
  // cannot be mistaken for a crash.
  EXPECT_EQ(server.Status(), ProcessStatus{});
  EXPECT_FALSE(server.IsRunning());
  EXPECT_FALSE(ProcessAlive(engine_pid(setup)));
  // Removal of the record is polled for, because it may come a moment after Stop has returned.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(record); }));
}

TEST(ServerProcess, AnEngineThatEndsByItself) {
  const struct {
    const char* status;
    // The text the status error must begin with; empty stands for an exit that is no error at all.
    const char* error_start;
  } cases[] = {{"0", ""}, {"3", "server exited with error: exit status 3\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EngineSetup setup;
    // The settings are made before Start, since the child receives its environment at launch and
    // would not see a later change.
    ScopedEnv exit_after("STAND_IN_EXIT_AFTER_SECONDS", "0.2");
    ScopedEnv exit_status("STAND_IN_EXIT_STATUS", c.status);
    ScopedEnv message("STAND_IN_EXIT_MESSAGE", "engine gives up");
    Server server(setup.config, setup.Options());
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(Eventually([&] { return !server.IsRunning(); }));
    const ProcessStatus status = server.Status();
    EXPECT_FALSE(status.Running);
    // Every string starts with the empty string, so a prefix check would prove nothing for exit
    // status 0. That case needs an exact comparison, which also shows that the engine's last
    // message is not reported as an error.
    if (*c.error_start == '\0') {
      EXPECT_EQ(status.Error, "");
    } else {
      EXPECT_THAT(status.Error, StartsWith(c.error_start));
      EXPECT_THAT(status.Error, HasSubstr("engine gives up"));  // the output, complete
    }
  }
}

TEST(ServerProcess, StopForcesAnEngineThatIgnoresTerminationAndLeavesNothingBehind) {
  EngineSetup setup;
  // The group leader and a helper ignore SIGTERM; only the engine itself obeys it.
  setup.UseScript("trap '' TERM\nsleep 600 &\n\"$ENGINE\" \"$@\"\nwait");
  Server server(setup.config, setup.Options());
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForReady(20s)) << server.LastOutput();
  // The group has to be read while the engine lives; after Stop its /proc entry is gone and the
  // survivors could no longer be looked up.
  auto engine = ReadProcInfo("/proc", engine_pid(setup));
  ASSERT_TRUE(engine.has_value());
  const pid_t group = engine->group;
  ASSERT_NE(group, engine->pid);  // the script leads the group

  // A forced stop comes back as an error even though the processes are gone. A failed Stop
  // therefore does not mean that the engine still runs, and the status is the same as after a
  // graceful one.
  auto stopped = server.Stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "server did not terminate gracefully, force killed");
  EXPECT_EQ(server.Status(), ProcessStatus{});
  for (pid_t pid : ListProcessIds("/proc")) {
    // A process may end between the listing and this read, which leaves `info` empty; that counts
    // as not surviving.
    auto info = ReadProcInfo("/proc", pid);
    EXPECT_FALSE(info && info->group == group) << "process " << pid << " of the engine's group survived";
  }
  // A killed child keeps its /proc entry as a zombie until its parent waits for it, so a missing
  // entry shows that the leader was collected as well as killed.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(group))) << "the leader was not reaped";
}

TEST(ServerProcess, DeathWhileWaitingForReadyReturnsAtOnceWithTheOutput) {
  EngineSetup setup;
  ScopedEnv never_ready("STAND_IN_HEALTH_NEVER_READY", "1");
  ScopedEnv exit_after("STAND_IN_EXIT_AFTER_SECONDS", "0.3");
  ScopedEnv message("STAND_IN_EXIT_MESSAGE", "fatal: model exploded");
  Server server(setup.config, setup.Options());
  ASSERT_TRUE(server.Start());
  // The engine never reports itself ready and ends after 0.3 seconds. Running into the 60 second
  // limit would give the other message, "did not become ready within", so the text checked below
  // shows that the death itself ended the wait.
  auto ready = server.WaitForReady(60s);
  ASSERT_FALSE(ready);
  EXPECT_THAT(ready.error().message(), StartsWith("server process exited while waiting for ready\n"));
  EXPECT_THAT(ready.error().message(), HasSubstr("fatal: model exploded"));
}

// Another program answering on the engine's port (a stale engine, another user's server) is
// never taken for the engine: it knows no key. The engine, which cannot bind the port, ends, and
// the failure says who answered.
TEST(ServerProcess, AnotherProgramOnThePortIsNeverTakenForTheEngine) {
  const struct {
    const char* squatter;
    int status;  // of every call but /health
  } cases[] = {{"answers everything", 200}, {"refuses everything", 401}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.squatter);
    EngineSetup setup;
    quenlo::testing::LocalServer squatter;
    // /health answers 200 in both cases, so a healthy answer alone must not count as ready. With
    // 200 elsewhere the squatter accepts a call without the key, and with 401 it refuses even a
    // call that carries it; the real engine does neither.
    squatter.on_get(".*", [&](const httplib::Request& request, httplib::Response& response) {
      response.status = request.path == "/health" ? 200 : c.status;
      response.set_content("{}", "application/json");
    });
    squatter.start();
    setup.config.Port = squatter.port();
    setup.config.RunKey = "the-run-key";
    Server server(setup.config, setup.Options());
    ASSERT_TRUE(server.Start());
    auto ready = server.WaitForReady(10s);
    ASSERT_FALSE(ready);
    EXPECT_THAT(ready.error().message(),
                StartsWith("server process exited while waiting for ready (another program answers on port " +
                           std::to_string(squatter.port()) + ")"));
  }
}

// The configured port while nothing listens on it (one the last engine left in TIME_WAIT
// included), else another free one.
TEST(EnginePort, TheConfiguredPortUnlessAnotherProgramListensOnIt) {
  const int free = quenlo::testing::free_loopback_port();
  EXPECT_EQ(ChooseEnginePort(free), free);
  quenlo::testing::LocalServer squatter;
  squatter.start();
  auto moved = ChooseEnginePort(squatter.port());
  ASSERT_TRUE(moved);
  EXPECT_NE(*moved, squatter.port());
  EXPECT_GT(*moved, 0);
  // Port 0 is not handed back as it stands: the caller gets a concrete port number.
  auto any = ChooseEnginePort(0);
  ASSERT_TRUE(any);
  EXPECT_GT(*any, 0);
}

// The engine started with a key is known by it: it refuses a call without the key and answers
// one with it.
TEST(ServerProcess, TheEngineStartedWithItsKeyIsReady) {
  EngineSetup setup;
  setup.config.RunKey = "the-run-key";
  Server server(setup.config, setup.Options());
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(server.WaitForReady(10s));
  // Here the test sets only RunKey, not APIKey, and the engine's key variable is set all the same.
  EXPECT_EQ(setup.LaunchRecords().back()["llama_api_key_set"], true);
}

TEST(ServerProcess, ReadinessTimesOut) {
  EngineSetup setup;
  ScopedEnv never_ready("STAND_IN_HEALTH_NEVER_READY", "1");
  Server server(setup.config, setup.Options());
  ASSERT_TRUE(server.Start());
  auto ready = server.WaitForReady(300ms);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message(), "server did not become ready within 300ms");
  // Running out of time does not stop the engine. It goes on running, and the caller decides
  // whether to wait again or call Stop.
  EXPECT_TRUE(server.IsRunning());
}

TEST(ServerProcess, AStartThatFailsSaysWhy) {
  EngineSetup setup;
  // The engine runs with its own folder as working directory, so the folder has to exist.
  // Otherwise the start could fail on the folder before it came to the missing program, which is
  // the failure wanted here.
  fs::create_directories(setup.AppDir() / "runtime");
  setup.config.ServerPath = (setup.AppDir() / "runtime/llama-server").string();
  Server server(setup.config, setup.Options());
  auto started = server.Start();
  ASSERT_FALSE(started);
  const std::string expected = "failed to start server: exec " + setup.config.ServerPath + ": No such file or directory";
  EXPECT_EQ(started.error().message(), expected);
  // The text returned by Start is also kept in the status, so a later reader learns the reason.
  // The output stays empty because no engine ever ran.
  EXPECT_EQ(server.Status(), ProcessStatus{.Error = expected});
  EXPECT_EQ(server.LastOutput(), "");
}

TEST(ServerProcess, SimpleIoRefusalIsExplained) {
  EngineSetup setup;
  setup.config.SimpleIO = true;
  Server server(setup.config, setup.Options());
  // Start succeeds because the process can be launched; the refusal shows only when the engine
  // reads its arguments and exits with status 1. That is why the explanation is looked for in
  // WaitForReady and Status.
  ASSERT_TRUE(server.Start());
  auto ready = server.WaitForReady(20s);
  ASSERT_FALSE(ready);
  EXPECT_THAT(ready.error().message(), HasSubstr("does not accept --simple-io: turn off simple_io"));
  EXPECT_THAT(ready.error().message(), HasSubstr("invalid argument: --simple-io"));
  EXPECT_THAT(server.Status().Error, StartsWith("server exited with error: exit status 1 (llama-server does not accept --simple-io"));
}

TEST(ServerProcess, EngineOutlivesTheThreadThatStartedIt) {
  // The parent-death signal is tied to the forking thread; an engine started from a short-lived
  // task must not die with that task.
  EngineSetup setup;
  Server server(setup.config, setup.Options());
  // The join ends the starting thread before readiness is awaited, so a signal tied to that thread
  // would already have hit the engine. A failed ASSERT in the lambda leaves only the lambda, and
  // WaitForReady then fails the test.
  std::thread([&] { ASSERT_TRUE(server.Start()); }).join();
  ASSERT_TRUE(server.WaitForReady(20s)) << server.LastOutput();
  EXPECT_TRUE(server.IsRunning());
}

TEST(ServerProcess, StartReplacesARunningEngine) {
  EngineSetup setup;
  quenlo::testing::LogCapture logs;
  Server server(setup.config, setup.Options());
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForReady(20s));
  // There is no Stop in between: the second Start has to end the first engine itself. Two live
  // engines would compete for the same port.
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForReady(20s)) << server.LastOutput();
  EXPECT_TRUE(logs.find("stopping existing model server before starting new one..."));
  EXPECT_FALSE(ProcessAlive(engine_pid(setup, 0)));
  EXPECT_TRUE(ProcessAlive(engine_pid(setup, 1)));
  EXPECT_EQ(server.Status(), ProcessStatus{.Running = true});  // the old engine's end changed nothing
}

TEST(ServerProcess, OutputLinesReachTheLogCallback) {
  EngineSetup setup;
  // Declared before the server: its reader thread calls back until the server is gone.
  std::mutex mutex;
  std::vector<std::string> lines;
  Server server(setup.config, setup.Options());
  // The callback is set before Start so that the first lines, the build line among them, are not
  // missed.
  server.SetOnLog([&](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  });
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForReady(20s));
  // The engine is still running and may add lines during the check. This lock is declared after
  // the server and so released before the server is destroyed; a callback blocked on it could
  // otherwise hold up the shutdown.
  std::lock_guard lock(mutex);
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("b10470-stand-in")));
}

// The log callback runs with no lock of the server held: it may read the server it serves.
TEST(ServerProcess, TheLogCallbackMayReadTheServer) {
  EngineSetup setup;
  Server server(setup.config, setup.Options());
  std::atomic<int> reads = 0;
  server.SetOnLog([&](const std::string&) {
    (void)server.Status();
    (void)server.LastOutput();
    ++reads;
  });
  // Start runs on a thread of its own so that the test can give up after 20 seconds if it hangs.
  // The promise carries its result back.
  std::promise<quenlo::Status> started;
  auto outcome = started.get_future();
  std::thread starter([&] { started.set_value(server.Start()); });
  if (outcome.wait_for(20s) != std::future_status::ready) {
    // A thread stuck on a lock cannot be ended: say so and end the test's process.
    std::fputs("Server::Start deadlocked on a log callback that reads the server\n", stderr);
    // Returning normally would destroy a thread that was never joined, which calls std::terminate,
    // and joining it would hang. _Exit ends the process without running destructors.
    std::_Exit(1);
  }
  starter.join();
  ASSERT_TRUE(outcome.get());
  ASSERT_TRUE(server.WaitForReady(20s)) << server.LastOutput();
  EXPECT_GT(reads.load(), 1) << "the build line and the engine's own lines";
}

TEST(ServerProcess, ExposureWithoutAKeyStaysOnLoopbackAndSaysSo) {
  EngineSetup setup;
  setup.config.ExposeServer = true;
  quenlo::testing::LogCapture logs;
  Server server(setup.config, setup.Options());
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForReady(20s));
  auto argv = setup.LaunchRecords().at(0)["argv"].get<std::vector<std::string>>();
  auto host = std::ranges::find(argv, "--host");
  ASSERT_NE(host, argv.end());
  EXPECT_EQ(*(host + 1), "127.0.0.1");
  // Falling back to loopback is no failure: the engine becomes ready, and the restriction is told
  // through Notice and the log instead of Error.
  EXPECT_THAT(server.Status().Notice, HasSubstr("127.0.0.1 only"));
  EXPECT_TRUE(logs.find("[server] expose_server is on but no access key is in force; listening on 127.0.0.1 only"));
}

}  // namespace
}  // namespace quenlo::engine
