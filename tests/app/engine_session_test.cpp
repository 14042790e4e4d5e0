// The engine session on its own, without the rest of the program: the stand-in engine started
// from a temporary application folder, the default model's load, switching with its rollback,
// and what happens to a load when the engine dies under it or the session stops.
#include "app/engine_session.h"

#include <signal.h>

#include <thread>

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

}  // namespace
}  // namespace quenlo::app::testing
