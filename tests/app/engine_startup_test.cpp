// The engine's start-up as the App runs it in the background: readiness, the default model's
// load with its progress, the retry without a broken projector, and the watchers afterwards —
// the router monitor with its reload limit and the crash watcher's restart.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "started_app_fixture.h"

namespace quenlo::app::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The router lists ids sorted, so "Qwen3-4B" comes before the default model whose name contains
// it: every status read must find the default model's own entry.
const std::vector<std::string> kLookAlikes = {"Qwen3-4B-Q4_K_M.gguf", "Qwen3-4B-Instruct-2507-Q4_K_M.gguf"};
// The model's name is its file name without the quantisation suffix and extension.
const std::string kLookAlikeDefault = "Qwen3-4B-Instruct-2507";

// Tests prepare everything first (model files, configuration, faults, timings) and then start the
// App, whose background tasks do the rest. They follow it through its recorded events, and through
// the engine's pids and load requests, which count across restarts.
class EngineStartupTest : public StartedAppTest {
 protected:
  // `change` adjusts the configuration before the App reads it.
  void useLookAlikes(const std::function<void(config::Config&)>& change = {}) {
    writeModels(kLookAlikes);
    writeConfig("models/Qwen3-4B-Instruct-2507-Q4_K_M.gguf", change);
  }
  void useTiny() {
    writeModels({"Tiny-Q4_K_M.gguf"});
    writeConfig("models/Tiny-Q4_K_M.gguf");
  }
};

TEST_F(EngineStartupTest, AnEngineThatNeverAnswersLeavesOneStatusAndNoWatchers) {
  useTiny();
  environment.set("STAND_IN_HEALTH_NEVER_READY", "1");
  // Keeps the wait for an engine that never gets ready short.
  engineTiming.readyTimeout = 200ms;
  start();
  // A running watcher would keep the tasks from ending. Once they have ended, no background task
  // can add events, so the exact counts below are final.
  ASSERT_TRUE(AppTestAccess::backgroundTasksEnd(*app, 10s)) << "a watcher was started";

  const auto statuses = events->named("server:status");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["running"], false);
  EXPECT_THAT(statuses[0]["error"].get<std::string>(), ::testing::StartsWith("llama-server 未就绪: "));
  // Just `running` and `error`: no switch is announced for an engine that never came up.
  EXPECT_EQ(statuses[0].size(), 2u) << statuses[0];
  // Start-up stops before the "loading" stage.
  EXPECT_EQ(events->named("server:switchProgress"), (std::vector<Json>{{{"stage", "preparing"}}}));
  EXPECT_FALSE(call("GetServerStatus").value("model_ready", false));
}

TEST_F(EngineStartupTest, LoadsTheDefaultModelThroughEveryStage) {
  useLookAlikes();
  startWithModelReady(kLookAlikeDefault);

  const auto stages = events->named("server:switchProgress");
  // Three fixed stages and at least one progress event of the load; how many follow depends on
  // timing.
  ASSERT_GE(stages.size(), 4u);
  EXPECT_EQ(stages[0], (Json{{"stage", "preparing"}}));
  // This first "loading" names no model; the target appears from "detecting" on.
  EXPECT_EQ(stages[1], (Json{{"stage", "loading"}}));
  EXPECT_EQ(stages[2], (Json{{"stage", "detecting"}, {"targetModel", kLookAlikeDefault}}));
  for (size_t i = 3; i < stages.size(); ++i) {
    EXPECT_EQ(stages[i]["targetModel"], kLookAlikeDefault);
    EXPECT_THAT(stages[i]["stage"].get<std::string>(), AnyOf("loading", "waiting")) << stages[i];
  }
  const auto statuses = events->named("server:status");
  EXPECT_EQ(statuses.front(), (Json{{"running", true}, {"switching", true}, {"switching_to", kLookAlikeDefault}}));

  auto status = call("GetServerStatus");
  EXPECT_EQ(status["model_ready"], true) << status;
  EXPECT_EQ(status["current_model"], kLookAlikeDefault);
  std::map<std::string, std::string> picker;
  for (const auto& model : call("GetAvailableModels")) picker[model["name"]] = model["status"];
  // Comparing the whole map also shows that the look-alike with the shorter name was neither
  // loaded nor mistaken for the default.
  EXPECT_EQ(picker, (std::map<std::string, std::string>{{"Qwen3-4B", "unloaded"}, {kLookAlikeDefault, "loaded"}}));
}

TEST_F(EngineStartupTest, AProjectorThatBreaksLoadingIsDroppedAndTheModelRunsAsText) {
  writeModels({"gemma-3-4b-it-Q4_K_M.gguf"});
  // The name makes it gemma's projector, but the content is plain text, so a load that includes it
  // fails.
  quenlo::testing::write_file(dir / "models" / "mmproj-gemma-3-4b-it-F16.gguf", "not a projector");
  writeConfig("models/gemma-3-4b-it-Q4_K_M.gguf");
  ASSERT_NO_FATAL_FAILURE(start());

  const auto notices = events->waitFor("server:mmprojUnavailable", [](const auto& found) { return !found.empty(); });
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], (Json{{"model", "gemma-3-4b-it"}, {"hint", "多模态投影器不兼容，已切换为纯文本模式"}}));
  // Read without waiting: by the time the notice is out, the ready status has been sent.
  EXPECT_TRUE(anyEvent(readyFor("gemma-3-4b-it"))(events->named("server:status")));
  // The projector is gone from the preset file itself, so later loads from that file do without it
  // too.
  EXPECT_THAT(quenlo::testing::read_file(dir / "router-preset.ini"), Not(HasSubstr("mmproj =")));
  // One load with the projector, which failed, and one without.
  EXPECT_EQ(loadRequests(), 2u);
  EXPECT_EQ(call("GetServerStatus")["model_ready"], true);
}

TEST_F(EngineStartupTest, AModelThatKeepsCrashingIsReloadedThreeTimesThenGivenUp) {
  useTiny();
  // Each load lives shorter than a monitor tick, so no tick sees it healthy in between.
  writeFaults("[Tiny]\ncrash-after-seconds = 0.2\n");
  engineTiming.monitorInterval = 400ms;
  start();

  const std::string givenUp = "模型 Tiny 反复崩溃，请检查模型文件是否损坏或显存是否充足";
  const auto statuses = events->waitFor("server:status", anyEvent(errorStarting(givenUp)));
  ASSERT_TRUE(anyEvent(errorStarting(givenUp))(statuses));
  EXPECT_EQ(statuses.back(), (Json{{"running", false}, {"error", givenUp}}));
  // Counts the reload announcements: not running, yet switching to Tiny. The final status has no
  // `switching_to`, so the default "" leaves it out.
  const auto reloads = std::ranges::count_if(statuses, [](const Json& status) {
    return !status["running"].get<bool>() && status.value("switching_to", "") == "Tiny";
  });
  EXPECT_EQ(reloads, 3);
  // The first load and the three reloads.
  EXPECT_EQ(loadRequests(), 4u);
  EXPECT_FALSE(call("GetServerStatus").value("model_ready", false));
}

TEST_F(EngineStartupTest, ASleepingModelIsNotACrash) {
  // Sends the idle model to sleep after one second.
  useLookAlikes([](config::Config& config) { config.sleep_idle_seconds = 1; });
  startWithModelReady(kLookAlikeDefault);
  events->waitFor("server:log", anyEvent(engineLine("entering sleep")));
  // Events before this mark belong to start-up and falling asleep; the checks below look only at
  // what came later.
  const size_t asleep = events->size();

  // The monitor keeps reading the model's status meanwhile.
  events->waitFor(
      "server:log", [](const auto& lines) { return std::ranges::count_if(lines, engineLine("GET /v1/models")) >= 5; },
      asleep);
  EXPECT_GE(std::ranges::count_if(events->named("server:log", asleep), engineLine("GET /v1/models")), 5);
  // Five or more status reads of a sleeping model brought no status event, and the load count
  // below shows no reload either.
  EXPECT_THAT(events->named("server:status", asleep), IsEmpty());
  EXPECT_EQ(loadRequests(), 1u);
  EXPECT_EQ(call("GetServerStatus")["model_ready"], true);
}

TEST_F(EngineStartupTest, AKilledEngineIsStartedAgainWithItsModel) {
  useTiny();
  startWithModelReady("Tiny");
  const auto first = enginePids();
  ASSERT_EQ(first.size(), 1u);
  // Taken before the kill, so that the ready status of the first start cannot satisfy the wait
  // below.
  const size_t killed = events->size();
  ASSERT_EQ(::kill(first[0], SIGKILL), 0);

  const auto statuses = events->waitFor("server:status", anyEvent(readyFor("Tiny")), killed);
  ASSERT_TRUE(anyEvent(readyFor("Tiny"))(statuses));
  EXPECT_FALSE(statuses.front()["running"].get<bool>()) << "the engine's end is reported first";
  // The list keeps the pid of the killed engine, so two entries mean exactly one restart.
  EXPECT_EQ(enginePids().size(), 2u);
  EXPECT_EQ(loadRequests(), 2u);
  EXPECT_EQ(call("GetServerStatus")["model_ready"], true);
}

TEST_F(EngineStartupTest, APreparedStopDuringTheDefaultLoadLeavesNothingRunning) {
  useTiny();
  writeFaults("[Tiny]\nload-seconds = 60\n");
  // Much shorter than the load's 60 seconds, so the first wait can run out and hand over to the
  // background wait while the model is still loading.
  engineTiming.defaultLoadWait = 300ms;
  start();
  events->waitFor("server:switchProgress", anyEvent([](const Json& p) { return p.value("targetModel", "") == "Tiny"; }));

  EXPECT_EQ(call("PrepareShutdown"), Json());
  // The load's wait, the background wait after it and the watchers all end with the stop.
  EXPECT_TRUE(AppTestAccess::backgroundTasksEnd(*app, 5s));
  // The stop also ends the engine process, which the crash watcher must not take for a crash: a
  // restart would add a second pid.
  EXPECT_EQ(enginePids().size(), 1u) << "nothing started the engine again";
  EXPECT_FALSE(quenlo::testing::process_runs(enginePids().front()));
}

}  // namespace
}  // namespace quenlo::app::testing
