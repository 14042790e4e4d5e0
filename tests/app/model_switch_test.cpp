// Switching the model through the page's SwitchModel: the finalisation (configuration, LoRA
// scales), the explained failure with its return to the previous model, the refusal of a second
// switch, the watchers' reloads that must not run over a switch, and the re-read of the models.
#include <signal.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "started_app_fixture.h"
#include "support/log_capture.h"

namespace quenlo::app::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Compared as a whole object, so a refused switch must carry no further member, such as a previous
// model or a rollback flag.
const Json kBusy = {{"success", false}, {"error", "正在切换模型中，请稍候。"}};

class ModelSwitchTest : public StartedAppTest {
 protected:
  void SetUp() override {
    // The engine and the page know these files by the part before the quantisation, such as
    // "Alpha", while the configuration stores the relative file path. The tests below use both
    // forms.
    writeModels({"Alpha-Q4_K_M.gguf", "Beta-Q4_K_M.gguf", "Gamma-Q4_K_M.gguf"});
    quenlo::testing::write_gguf_file(dir / "loras" / "style.gguf");
    writeConfig("models/Alpha-Q4_K_M.gguf",
                [&](config::Config& config) { config.lora_paths = (dir / "loras" / "style.gguf").string(); });
  }

  // Reads config.json afresh on each call, so it shows what would survive a restart and not what
  // the app holds in memory.
  std::string savedModelPath() { return config::Load(dir / "config.json")->config.model_path; }

  // The argument is an events->size() taken earlier. Only stages recorded after that mark count,
  // which keeps the events of the start out of the comparison.
  std::vector<std::string> stagesSince(size_t from) {
    std::vector<std::string> stages;
    for (const auto& progress : events->named("server:switchProgress", from)) stages.push_back(progress["stage"]);
    return stages;
  }

  // Switches to Beta, whose load runs out of graphics memory; Alpha was loaded before.
  Json switchIntoOutOfMemory(const std::string& moreFaults) {
    // The additional text follows the [Beta] section directly, so it has to open a section of its
    // own if it is meant for another model.
    writeFaults("[Beta]\noom = gpu\n" + moreFaults);
    return call("SwitchModel", {"Beta"});
  }
};

TEST_F(ModelSwitchTest, ASwitchSavesTheModelPathAndResetsTheLoraScales) {
  startWithModelReady("Alpha");
  // One adapter in a list, with a scale other than 0, so that the reset after the switch can be
  // told from a value that was never set.
  const Json adapters = {{{"id", 0}, {"path", (dir / "loras" / "style.gguf").string()}, {"scale", 0.8}}};
  ASSERT_EQ(call("SetLoraAdapters", {adapters}), Json());
  const size_t from = events->size();

  auto result = call("SwitchModel", {"Beta"});
  EXPECT_EQ(result["success"], true) << result;
  EXPECT_EQ(result["current_model"], "Beta");
  EXPECT_EQ(result["previous_model"], "Alpha");
  EXPECT_EQ(stagesSince(from), (std::vector<std::string>{"loading", "waiting", "done"}));
  const auto statuses = events->named("server:status", from);
  // The first status already names the target and says the server is not running, so the page can
  // block input before the load begins.
  EXPECT_EQ(statuses.front(), (Json{{"running", false}, {"switching", true}, {"switching_to", "Beta"}}));
  EXPECT_TRUE(readyFor("Beta")(statuses.back())) << statuses.back();
  EXPECT_EQ(savedModelPath(), "models/Beta-Q4_K_M.gguf");
  // The scales are read from the engine client as well, since the saved path and the events would
  // not reveal an old scale carried over to Beta.
  const auto scales = AppTestAccess::client(*app)->GetLoraScales();
  ASSERT_EQ(scales.size(), 1u);
  EXPECT_EQ(scales[0].scale, 0);
  EXPECT_TRUE(readyFor("Beta")(call("GetServerStatus")));
}

// The engine starts every adapter at 0 and a settings save replaces the engine client: the
// scales the user set are held per model, answered, and sent again after either.
TEST_F(ModelSwitchTest, TheUsersLoraScalesOutliveASettingsSaveAndFollowTheirModel) {
  startWithModelReady("Alpha");
  const Json adapters = {{{"id", 0}, {"path", (dir / "loras" / "style.gguf").string()}, {"scale", 0.8}}};
  ASSERT_EQ(call("SetLoraAdapters", {adapters}), Json());
  // Saving the configuration unchanged is enough to put the held scales to the test.
  ASSERT_EQ(call("UpdateConfig", {call("GetConfig")}), Json());
  const auto answered = [&] { return call("GetLoraAdapters").at(0).at("scale").get<double>(); };
  // The client is fetched anew on each call. A pointer kept from before the save would go on
  // showing the scales of the replaced client.
  const auto sent = [&] { return AppTestAccess::client(*app)->GetLoraScales().at(0).scale; };
  EXPECT_EQ(answered(), 0.8);
  EXPECT_EQ(sent(), 0.8);

  // Beta has no scales of its own, so both views show 0. The return to Alpha must then bring 0.8
  // back without another SetLoraAdapters.
  ASSERT_EQ(call("SwitchModel", {"Beta"})["success"], true);
  EXPECT_EQ(answered(), 0);
  EXPECT_EQ(sent(), 0);
  ASSERT_EQ(call("SwitchModel", {"Alpha"})["success"], true);
  EXPECT_EQ(answered(), 0.8);
  EXPECT_EQ(sent(), 0.8);
}

TEST_F(ModelSwitchTest, TheEnginesAlreadyRunningAnswerCountsAsLoaded) {
  startWithModelReady("Alpha");
  const size_t from = events->size();
  // Switching to the model that is already loaded still runs through all the stages and ends in
  // success, so the page needs no special case for it.
  auto result = call("SwitchModel", {"Alpha"});
  EXPECT_EQ(result["success"], true) << result;
  EXPECT_EQ(stagesSince(from), (std::vector<std::string>{"loading", "waiting", "done"}));
  EXPECT_TRUE(readyFor("Alpha")(call("GetServerStatus")));
}

TEST_F(ModelSwitchTest, OutOfMemoryIsExplainedAndThePreviousModelComesBack) {
  startWithModelReady("Alpha");
  const size_t from = events->size();
  auto result = switchIntoOutOfMemory("");

  EXPECT_EQ(result["success"], false);
  const auto error = result["error"].get<std::string>();
  // The message starts with an explanation for the user and continues after the line break with
  // the engine's own words, which the next check looks for.
  EXPECT_THAT(error, StartsWith("显存不足：模型加载需要的显存超过了 GPU 可用显存。\n详细信息: "));
  EXPECT_THAT(error, HasSubstr("unable to allocate CUDA0 buffer"));
  EXPECT_EQ(result["previous_model"], "Alpha");
  EXPECT_EQ(result["rolled_back"], true);
  EXPECT_EQ(result["rollback_success"], true);
  // The stages describe the requested switch, so they end in "failed" although the rollback
  // worked. The return of Alpha is told through server:status, whose last event is checked next.
  EXPECT_EQ(stagesSince(from), (std::vector<std::string>{"loading", "waiting", "failed"}));
  EXPECT_TRUE(readyFor("Alpha")(events->named("server:status", from).back()));
  EXPECT_TRUE(readyFor("Alpha")(call("GetServerStatus")));
  EXPECT_EQ(savedModelPath(), "models/Alpha-Q4_K_M.gguf");
}

TEST_F(ModelSwitchTest, ARollbackWhoseModelFailsToLoadIsNoSuccess) {
  startWithModelReady("Alpha");
  const size_t from = events->size();
  // Alpha is loaded by now, so its fault affects only the second load, the one the rollback asks
  // for.
  auto result = switchIntoOutOfMemory("[Alpha]\nload-fails = 1\n");

  EXPECT_EQ(result["rolled_back"], true) << result;
  // Reads an absent member as false, because SwitchResult leaves rollback_success out when it is
  // false.
  EXPECT_EQ(result.value("rollback_success", false), false);
  const auto last = events->named("server:status", from).back();
  // The last status joins the error of the switch and a note that restoring the old model failed
  // too. The whole object is compared, so no switching member may be left in it.
  EXPECT_EQ(last, (Json{{"running", false}, {"error", result["error"].get<std::string>() + "，恢复旧模型也失败"}}));
  EXPECT_FALSE(call("GetServerStatus").value("model_ready", false));
}

TEST_F(ModelSwitchTest, ASecondSwitchIsRefusedWhileOneRuns) {
  // The slow load keeps the first switch open long enough for the second request to arrive while
  // it runs.
  writeFaults("[Beta]\nload-seconds = 0.5\n");
  startWithModelReady("Alpha");
  const size_t from = events->size();
  Json first;
  std::thread switching([&] { first = call("SwitchModel", {"Beta"}); });
  // The "waiting" stage shows that the first switch has begun. Without this wait the request for
  // Gamma could come first and be the one accepted.
  events->waitFor("server:switchProgress", anyEvent([](const Json& p) { return p["stage"] == "waiting"; }), from);
  EXPECT_EQ(call("SwitchModel", {"Gamma"}), kBusy);
  // The thread writes first, so it must be joined before the result is read.
  switching.join();
  EXPECT_EQ(first["success"], true) << first;
  EXPECT_EQ(first["current_model"], "Beta");
}

TEST_F(ModelSwitchTest, TheMonitorsReloadHoldsOffASwitchUntilItEnds) {
  writeFaults("[Alpha]\ncrash-after-seconds = 0.3\n");
  startWithModelReady("Alpha");
  // The new faults replace the crash by a slow load. The reload after the crash then lasts long
  // enough to be met by a switch, and the engine does not crash again.
  writeFaults("[Alpha]\nload-seconds = 0.5\n");
  const size_t from = events->size();

  const auto reloading = [](const Json& status) { return status.value("switching_to", "") == "Alpha"; };
  // The condition is applied once more to what waitFor returns, so a wait that ended without the
  // event fails here instead of letting the test run on.
  ASSERT_TRUE(anyEvent(reloading)(events->waitFor("server:status", anyEvent(reloading), from)));
  EXPECT_EQ(call("SwitchModel", {"Beta"}), kBusy);
  ASSERT_TRUE(anyEvent(readyFor("Alpha"))(events->waitFor("server:status", anyEvent(readyFor("Alpha")), from)));
  // The reload gives the switch flag back once it is done.
  ASSERT_TRUE(eventually([&] { return !call("GetServerStatus").value("switching", false); }));
  EXPECT_EQ(call("SwitchModel", {"Beta"})["success"], true);
}

TEST_F(ModelSwitchTest, AnEngineThatDiesDuringASwitchEndsItAndThePreviousModelReturns) {
  startWithModelReady("Alpha");
  // A load of 60 seconds cannot finish within the test, so the switch can end early only by
  // noticing that the engine died.
  writeFaults("[Beta]\nload-seconds = 60\n");
  const size_t from = events->size();
  Json result;
  std::thread switching([&] { result = call("SwitchModel", {"Beta"}); });
  events->waitFor("server:switchProgress", anyEvent([](const Json& p) { return p["stage"] == "waiting"; }), from);
  ASSERT_EQ(::kill(enginePids().front(), SIGKILL), 0);
  switching.join();

  EXPECT_EQ(result["success"], false);
  EXPECT_THAT(result["error"].get<std::string>(), HasSubstr("llama-server exited while the model was loading"));
  // The previous model returns after SwitchModel has already answered, so the state is polled.
  // Both conditions matter: Alpha is ready and the switch flag has been given back.
  EXPECT_TRUE(eventually([&] {
    const Json status = call("GetServerStatus");
    return readyFor("Alpha")(status) && !status.value("switching", false);
  }));
  EXPECT_EQ(savedModelPath(), "models/Alpha-Q4_K_M.gguf");
}

TEST_F(ModelSwitchTest, ABackgroundWaitStandsAsideForASwitch) {
  // The capture is set up before the start, so that no log line of the automatic load is missed.
  quenlo::testing::LogCapture logs;
  writeFaults("[Alpha]\nload-seconds = 1\n");
  // The load takes 1 second and the wait gives up after 100 ms, so the start hands over to the
  // background wait while Alpha is still loading.
  engineTiming.defaultLoadWait = 100ms;
  start();
  ASSERT_TRUE(eventually([&] { return logs.find("[server] auto-load default model timed out, continuing to wait in background").has_value(); }));

  auto result = call("SwitchModel", {"Beta"});
  ASSERT_EQ(result["success"], true) << result;
  // The mark is taken after the switch has answered, so its own events are excluded and whatever
  // follows could only come from the old wait.
  const size_t switched = events->size();
  // The wait notices the switch at its next poll and ends without a word to the page.
  EXPECT_TRUE(eventually([&] { return logs.find("[server] background wait ended: the model was switched meanwhile").has_value(); }));
  EXPECT_THAT(events->named("server:switchProgress", switched), IsEmpty());
  EXPECT_THAT(events->named("server:status", switched), IsEmpty());
  EXPECT_TRUE(readyFor("Beta")(call("GetServerStatus")));
}

TEST_F(ModelSwitchTest, ReloadingTheModelsRewritesThePresetsTheEngineReads) {
  startWithModelReady("Alpha");
  // The file appears while the engine is running, so neither the preset file nor the engine's list
  // knows Delta until the reload.
  writeModels({"Delta-Q4_K_M.gguf"});
  EXPECT_EQ(call("ReloadModels"), Json());

  std::vector<std::string> picker;
  for (const auto& model : call("GetAvailableModels")) picker.push_back(model["name"]);
  EXPECT_THAT(picker, Contains("Delta"));
  // The models folder alone lists the file under its stem; "Delta" comes from the preset file.
  auto listed = AppTestAccess::client(*app)->GetModelsList(Context::background().with_timeout(5s));
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_THAT(*listed, Contains(::testing::Field(&llm::ListedModel::id, "Delta")));
}

}  // namespace
}  // namespace quenlo::app::testing
