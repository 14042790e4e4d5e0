// The crash watcher: restarts with growing pauses, the long pause after repeated failures, and
// the fallback to a start without speculative decoding.
#include "engine/server_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "engine_setup.h"
#include "engine/server_args.h"
#include "support/log_capture.h"

namespace quenlo::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::EngineSetup;
using testing::Eventually;
using testing::ScopedEnv;

// Runs the watcher on its own thread and keeps what it reported.
class Watch {
 public:
  explicit Watch(Server& server)
      : ctx_(Context::background().with_cancel()),
        thread_([this, &server] {
          server.WatchWithCallback(
              ctx_,
              [this](const ProcessStatus& status) {
                // The callback runs on the watcher's thread while the test reads the list from its
                // own.
                std::lock_guard lock(mutex_);
                statuses_.push_back(status);
              },
              [this] { ++restarts_; });
        }) {}
  // The cancel has to come before the join, which would otherwise wait for a watch that nobody
  // told to end. Tests declare the Watch after the Server, so the thread is gone before the server
  // it refers to.
  ~Watch() {
    ctx_.cancel();
    thread_.join();
  }

  int restarts() const { return restarts_; }
  // The error texts reported so far that contain `part`.
  std::vector<std::string> errors_with(const std::string& part) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& status : statuses_) {
      if (status.Error.find(part) != std::string::npos) found.push_back(status.Error);
    }
    return found;
  }
  // Running alone is not enough: a status that also carries an error does not count as a recovery.
  bool reported_running() const {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(statuses_, [](const ProcessStatus& s) { return s.Running && s.Error.empty(); });
  }

 private:
  Context ctx_;
  mutable std::mutex mutex_;
  std::vector<ProcessStatus> statuses_;
  std::atomic<int> restarts_{0};
  // Declared last so that it is initialised last: the thread starts at once and uses all the
  // members above.
  std::thread thread_;
};

// The seven arguments of the fallback and the type-specific ones, all set.
void configure_speculation(ServerConfig& config) {
  config.SpecType = "ngram-mod";
  config.SpecDraftNMax = 3;
  config.SpecDraftNMin = 1;
  config.CacheTypeKDraft = "q8_0";
  config.CacheTypeVDraft = "q8_0";
  config.SpecDraftNgl = 99;
  config.SpecDraftDevice = "CUDA0";
  config.SpecNgramModNMin = 48;
  config.SpecNgramModNMax = 64;
  config.SpecNgramModNMatch = 24;
}

// Drops the program path so that the rest compares directly with BuildServerArgs. The recorded
// argv must not be empty, because the first element is erased unchecked.
std::vector<std::string> argv_of(const nlohmann::json& record) {
  auto argv = record["argv"].get<std::vector<std::string>>();
  argv.erase(argv.begin());
  return argv;
}

TEST(CrashWatcher, BacksOffThenPausesThenRecovers) {
  EngineSetup setup;
  const fs::path refuse = setup.AppDir() / "refuse-to-start";
  // The file acts as a switch: while it exists each launch prints a line and exits with status 2.
  // Otherwise `exec` turns the shell into the engine, so no extra process stands between server
  // and engine.
  setup.UseScript("if [ -e '" + refuse.string() + "' ]; then echo 'engine refuses to start' >&2; exit 2; fi\n"
                  "exec \"$ENGINE\" \"$@\"");
  ScopedEnv exit_after("STAND_IN_EXIT_AFTER_SECONDS", "0.3");
  ServerOptions options = setup.Options();
  // Three attempts bring the long pause quickly; the options of EngineSetup allow ten, as the
  // other tests' messages show.
  options.timing.max_restart_attempts = 3;
  Server server(setup.config, options);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForReady(20s));
  // Written only after the first engine is ready, so that one starts normally and dies after 0.3
  // seconds, while the restarts that follow are refused until the file is removed.
  quenlo::testing::write_file(refuse, "");

  Watch watch(server);
  ASSERT_TRUE(Eventually([&] { return !watch.errors_with("crashed repeatedly").empty(); }));
  fs::remove(refuse);
  ASSERT_TRUE(Eventually([&] { return watch.restarts() >= 1; }));

  // This text also matches "server crashed repeatedly", so the list holds the long pause among the
  // restarts. Three attempts, one pause and the first attempt of the next round make the five
  // entries needed.
  const auto attempts = watch.errors_with("server crashed");
  ASSERT_GE(attempts.size(), 5u);
  // The pause grows by 20ms with each attempt: 20, 40, 60. After the long pause the count and the
  // pause begin again at 1 and 20ms. Later entries are left out, as the recovered engine keeps
  // dying after 0.3 seconds and their number varies.
  EXPECT_THAT(std::vector(attempts.begin(), attempts.begin() + 5),
              ElementsAre("server crashed, restarting in 20ms (attempt 1/3)",
                          "server crashed, restarting in 40ms (attempt 2/3)",
                          "server crashed, restarting in 60ms (attempt 3/3)",
                          "server crashed repeatedly (3 times), waiting 50ms before next attempt",
                          "server crashed, restarting in 20ms (attempt 1/3)"));
  const auto not_ready = watch.errors_with("server not ready after restart");
  ASSERT_FALSE(not_ready.empty());
  EXPECT_THAT(not_ready[0], HasSubstr("server process exited while waiting for ready\nengine refuses to start"));
  EXPECT_TRUE(watch.reported_running());
}

TEST(CrashWatcher, EarlyDeathWithSpeculationRestartsWithoutIt) {
  EngineSetup setup;
  configure_speculation(setup.config);
  ScopedEnv exit_after("STAND_IN_EXIT_AFTER_SECONDS", "0.3");
  // Only an engine started with --spec-type dies, so the one started by the fallback stays up.
  ScopedEnv only_with("STAND_IN_EXIT_ONLY_WITH_FLAG", "--spec-type");
  quenlo::testing::LogCapture logs;
  Server server(setup.config, setup.Options());
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForReady(20s));
  EXPECT_EQ(server.GetSpecType(), "ngram-mod");

  Watch watch(server);
  ASSERT_TRUE(Eventually([&] { return watch.restarts() >= 1; }));
  // The fallback waits 5ms where an ordinary first restart waits 20ms, so the pause shows which
  // path was taken.
  EXPECT_EQ(watch.errors_with("server crashed").at(0), "server crashed, restarting in 5ms (attempt 1/10)");
  EXPECT_EQ(server.GetSpecType(), "");
  auto warning = logs.find("[server] speculative decoding crash detected, restarting without speculative decoding");
  ASSERT_TRUE(warning);
  EXPECT_EQ(quenlo::testing::field(*warning, "spec_type"), "ngram-mod");

  const auto records = setup.LaunchRecords();
  ASSERT_GE(records.size(), 2u);
  // The configuration itself still asks for speculation after the crash; only the flag given to
  // BuildServerArgs differs between the two launches.
  EXPECT_EQ(argv_of(records[0]), BuildServerArgs(setup.config, false));
  EXPECT_EQ(argv_of(records[1]), BuildServerArgs(setup.config, true));
}

TEST(CrashWatcher, LateDeathKeepsSpeculation) {
  EngineSetup setup;
  configure_speculation(setup.config);
  ScopedEnv exit_after("STAND_IN_EXIT_AFTER_SECONDS", "0.3");
  ServerOptions options = setup.Options();
  options.timing.speculative_crash_window = 0ms;  // every death counts as late
  Server server(setup.config, options);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForReady(20s));

  Watch watch(server);
  ASSERT_TRUE(Eventually([&] { return watch.restarts() >= 1; }));
  EXPECT_EQ(watch.errors_with("server crashed").at(0), "server crashed, restarting in 20ms (attempt 1/10)");
  EXPECT_EQ(server.GetSpecType(), "ngram-mod");
  const auto records = setup.LaunchRecords();
  // The engine dies again after each restart, so there may be more than two launches by now; only
  // the first two are compared.
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(argv_of(records[1]), argv_of(records[0]));
}

}  // namespace
}  // namespace quenlo::engine
