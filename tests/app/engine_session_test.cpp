// The engine session on its own, without the rest of the program: the stand-in engine started
// from a temporary application folder, the default model's load, switching with its rollback,
// and what happens to a load when the engine dies under it or the session stops.
#include "app/engine_session.h"

#include <signal.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "started_app_fixture.h"

namespace quenlo::app::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A progress event of the default model's wait for `model`: its load was accepted.
auto loadProgressOf(std::string model) {
  return anyEvent([model = std::move(model)](const Json& progress) {
    return progress.value("stage", "") == "loading" && progress.value("targetModel", "") == model;
  });
}

class EngineSessionTest : public StartedAppTest {
 protected:
  void SetUp() override {
    writeModels({"Alpha-Q4_K_M.gguf", "Beta-Q4_K_M.gguf"});
    writeConfig("models/Alpha-Q4_K_M.gguf");
  }

  void TearDown() override {
    if (session) (void)session->stop();
    if (runner.joinable()) runner.join();
    session.reset();
    StartedAppTest::TearDown();
  }

  // Starts the engine and the default model's load on a thread of their own, as start-up does.
  void startSession() {
    auto loaded = config::Load(dir / "config.json");
    ASSERT_TRUE(loaded) << loaded.error().message();
    config = std::make_shared<const config::Config>(loaded->config);
    session = std::make_unique<EngineSession>(EngineSessionOptions{.appDir = dir.path(),
                                                                   .events = events,
                                                                   .config = [this] { return config; },
                                                                   .serverTiming = serverTiming,
                                                                   .timing = engineTiming});
    session->setHardware(testHardware());
    ASSERT_TRUE(session->generatePresetFile());
    session->createEngine(*config, "");
    runner = std::thread([this] { session->run(); });
  }

  bool settledOn(const std::string& model) {
    return eventually([&] {
      const ModelState state = session->modelState();
      return state.ready && !state.switching && state.current == model;
    });
  }

  void killEngine() {
    const auto pids = enginePids();
    ASSERT_FALSE(pids.empty());
    ASSERT_EQ(::kill(pids.back(), SIGKILL), 0);
  }

  std::shared_ptr<const config::Config> config;
  std::unique_ptr<EngineSession> session;
  std::thread runner;
};

TEST_F(EngineSessionTest, ASwitchLoadsTheModelAndAFailedOneGoesBack) {
  startSession();
  ASSERT_TRUE(settledOn("Alpha"));

  const auto switched = session->switchModel("Beta");
  EXPECT_TRUE(switched.success) << switched.error;
  EXPECT_EQ(switched.previous_model, "Alpha");
  EXPECT_TRUE(settledOn("Beta"));

  writeFaults("[Alpha]\nload-fails = 1\n");
  const auto failed = session->switchModel("Alpha");
  EXPECT_FALSE(failed.success);
  EXPECT_THAT(failed.error, StartsWith("模型加载失败: model Alpha failed to load"));
  EXPECT_TRUE(failed.rolled_back);
  EXPECT_TRUE(failed.rollback_success);
  EXPECT_TRUE(settledOn("Beta"));
}

TEST_F(EngineSessionTest, AnEngineLostDuringASwitchEndsTheSwitchAndTheModelComesBack) {
  startSession();
  ASSERT_TRUE(settledOn("Alpha"));
  writeFaults("[Beta]\nload-seconds = 60\n");
  const size_t from = events->size();
  SwitchResult result;
  std::thread switching([&] { result = session->switchModel("Beta"); });
  events->waitFor("server:switchProgress", anyEvent([](const Json& p) { return p["stage"] == "waiting"; }), from);
  killEngine();
  // Without the loss noticed the switch would wait out its time-out of minutes here.
  switching.join();

  EXPECT_FALSE(result.success);
  EXPECT_THAT(result.error, HasSubstr("llama-server exited while the model was loading"));
  EXPECT_TRUE(settledOn("Alpha")) << "the reload after the restart brings back the model that was current";
  EXPECT_EQ(enginePids().size(), 2u);
}

TEST_F(EngineSessionTest, AnEngineLostDuringTheDefaultModelsFirstWaitIsRestartedAtOnce) {
  writeFaults("[Alpha]\nload-seconds = 60\n");
  engineTiming.defaultLoadWait = 2min;
  startSession();
  events->waitFor("server:switchProgress", loadProgressOf("Alpha"));
  writeFaults("");
  killEngine();

  EXPECT_TRUE(settledOn("Alpha"));
  EXPECT_EQ(enginePids().size(), 2u);
}

TEST_F(EngineSessionTest, ASlowLoadKeepsItsProjector) {
  writeModels({"gemma-3-4b-it-Q4_K_M.gguf", "mmproj-gemma-3-4b-it-F16.gguf"});
  writeConfig("models/gemma-3-4b-it-Q4_K_M.gguf");
  writeFaults("[gemma-3-4b-it]\nload-seconds = 1\n");
  engineTiming.defaultLoadWait = 100ms;
  startSession();

  EXPECT_TRUE(settledOn("gemma-3-4b-it"));
  const auto presets = session->presets();
  const auto gemma = std::ranges::find(presets, "gemma-3-4b-it", &models::ModelPreset::Name);
  ASSERT_NE(gemma, presets.end());
  EXPECT_THAT(gemma->MmprojPath, HasSubstr("mmproj-gemma-3-4b-it-F16.gguf"));
  EXPECT_TRUE(events->named("server:mmprojUnavailable").empty());
}

TEST_F(EngineSessionTest, AStopDuringALoadLeavesNothingRunning) {
  writeFaults("[Alpha]\nload-seconds = 60\n");
  startSession();
  events->waitFor("server:switchProgress", loadProgressOf("Alpha"));

  ASSERT_TRUE(session->stop());
  runner.join();  // the default model's wait ends with the stop
  EXPECT_EQ(enginePids().size(), 1u) << "nothing started the engine again";
  EXPECT_FALSE(quenlo::testing::process_runs(enginePids().front()));
}

// Every step of a switch runs under its claim: an engine lost during the rollback ends it at
// once, and the reload after the restart brings the model back.
TEST_F(EngineSessionTest, AnEngineLostDuringTheRollbackEndsTheSwitchAtOnce) {
  engineTiming.rollbackWait = 2min;
  startSession();
  ASSERT_TRUE(settledOn("Alpha"));
  writeFaults("[Beta]\nload-fails = 1\n[Alpha]\nload-seconds = 60\n");
  auto switched = std::async(std::launch::async, [&] { return session->switchModel("Beta"); });
  ASSERT_TRUE(eventually([&] {
    const ModelState state = session->modelState();
    return state.switching && state.switchingTo == "Alpha";
  })) << "the switch failed and went back";
  writeFaults("");
  killEngine();

  ASSERT_EQ(switched.wait_for(kEventDeadline), std::future_status::ready) << "the rollback waited out its time-out";
  const SwitchResult result = switched.get();
  EXPECT_TRUE(result.rolled_back);
  EXPECT_FALSE(result.rollback_success);
  EXPECT_TRUE(settledOn("Alpha"));
}

// The reload after a restart runs beside the crash watcher, which goes on watching: an engine
// that dies again while its model reloads is restarted at once, not after the reload's wait.
TEST_F(EngineSessionTest, AnEngineThatDiesAgainWhileItsModelReloadsIsRestartedAtOnce) {
  engineTiming.restartLoadWait = 2min;
  startSession();
  ASSERT_TRUE(settledOn("Alpha"));
  writeFaults("[Alpha]\nload-seconds = 60\n");
  killEngine();
  ASSERT_TRUE(eventually([&] { return enginePids().size() == 2 && loadRequests() == 2; }))
      << "the restarted engine took the model's load and the reload waits for it";
  writeFaults("");
  killEngine();

  EXPECT_TRUE(eventually([&] { return enginePids().size() == 3; })) << "the second death went unseen";
  EXPECT_TRUE(settledOn("Alpha"));
}

TEST_F(EngineSessionTest, AnEngineRestartedWithoutAModelIsNotReady) {
  std::filesystem::remove_all(dir / "models");
  std::filesystem::create_directories(dir / "models");
  writeConfig("");
  startSession();
  const auto running = [](const Json& status) { return status.value("running", false); };
  events->waitFor("server:status", anyEvent(running));
  const size_t from = events->size();
  killEngine();

  const auto statuses = events->waitFor("server:status", anyEvent(running), from);
  ASSERT_TRUE(anyEvent(running)(statuses)) << "the engine came back";
  const auto restarted = std::ranges::find_if(statuses, running);
  EXPECT_FALSE(restarted->value("model_ready", false)) << *restarted;
  EXPECT_FALSE(session->modelReady()) << "a chat would be let through to an engine without a model";
}

// The engine's output reader feeds the console's line forwarder until the engine is gone. Here
// a helper of the engine outlives it (in a session of its own, still writing to the engine's
// output), so the reader is busy while the session goes; AddressSanitizer reports a line handed
// to a forwarder that went first.
TEST_F(EngineSessionTest, TheEnginesOutputNeverReachesAForwarderThatIsGone) {
  const auto engine = dir / "runtime" / "llama-server";
  std::filesystem::remove(engine);
  quenlo::testing::write_file(
      engine, fmt::format("#!/bin/sh\n"
                          // The pause lets the helper leave the engine's process group, which is killed once
                          // the engine has ended.
                          "trap 'setsid sh -c \"while :; do echo the engine helper is still talking; done\" & "
                          "sleep 0.2; exit 0' TERM\n"
                          "\"{}\" \"$@\" &\n"
                          "wait\n",
                          STAND_IN_ENGINE_PATH));
  std::filesystem::permissions(engine, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
  startSession();
  ASSERT_TRUE(settledOn("Alpha"));

  ASSERT_TRUE(session->stop());
  runner.join();
  session.reset();  // the helper ends with the engine's output pipe
}

}  // namespace
}  // namespace quenlo::app::testing
