// The models folder against the real engine: switching between the tiny models and back, a
// damaged file that cannot load, a file dropped in while the program runs, a model deleted.
#include <gmock/gmock.h>

#include <fstream>

#include "real_engine_fixture.h"

namespace quenlo::app::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

class RealEngineModelsTest : public RealEngineTest {
 protected:
  void expectAnswered() const {
    auto turn = send("", "are you there?");
    EXPECT_TRUE(turn.answered()) << Json(turn.events).dump(1);
  }

  // The stages of the switch progress reported since the first `from` progress events.
  std::vector<std::string> stagesSince(size_t from) const {
    std::vector<std::string> stages;
    for (const auto& progress : eventsSince("server:switchProgress", from)) stages.push_back(progress["stage"]);
    return stages;
  }

  void expectCurrentModel(const std::string& model) const {
    auto status = result("GetServerStatus");
    EXPECT_EQ(status["current_model"], model) << status;
    EXPECT_EQ(status["model_ready"], true) << status;
  }
};

TEST_F(RealEngineModelsTest, SwitchingThroughTheModelsAndBack) {
  start();
  std::string previous = kTinyChatA.name;
  for (const TinyModel* model : {&kTinyChatB, &kTinyChatC, &kTinyChatA}) {
    const size_t from = eventCount("server:status");
    const size_t progressFrom = eventCount("server:switchProgress");
    auto switched = result("SwitchModel", {model->name});
    EXPECT_EQ(switched["success"], true) << switched;
    EXPECT_EQ(switched["current_model"], model->name) << switched;
    EXPECT_EQ(switched["previous_model"], previous) << switched;
    // The events arrive in order: the progress comes before the ready status.
    EXPECT_TRUE(waitForModelReady(model->name, from)) << "no ready status for " << model->name;
    EXPECT_THAT(stagesSince(progressFrom), ElementsAre("loading", "waiting", "done"));
    expectCurrentModel(model->name);
    EXPECT_EQ(folder.readConfig()["model_path"], "models/" + model->file);
    previous = model->name;
  }
  expectAnswered();
}

// Half of TinyChat-A: the header reads, the weights end early, and the engine's instance dies
// while loading.
TEST_F(RealEngineModelsTest, ADamagedModelFailsToLoadAndThePreviousOneStillAnswers) {
  const auto whole = quenlo::testing::read_file(quenlo::testing::tiny_models_folder() / kTinyChatA.file);
  std::ofstream(folder.path() / "models" / "Damaged-F32.gguf", std::ios::binary) << whole.substr(0, whole.size() / 2);
  start();
  ASSERT_FALSE(modelEntry("Damaged").is_null()) << "the damaged file is not offered";

  const size_t from = eventCount("server:status");
  const size_t progressFrom = eventCount("server:switchProgress");
  auto failed = result("SwitchModel", {"Damaged"});
  EXPECT_EQ(failed["success"], false) << failed;
  EXPECT_THAT(failed.value("error", ""), Not(IsEmpty())) << failed;
  EXPECT_EQ(failed["rolled_back"], true) << failed;
  EXPECT_EQ(failed["rollback_success"], true) << failed;
  EXPECT_TRUE(waitForModelReady(kTinyChatA.name, from)) << "no ready status after the rollback";
  EXPECT_THAT(stagesSince(progressFrom), ElementsAre("loading", "waiting", "failed"));
  expectCurrentModel(kTinyChatA.name);
  EXPECT_EQ(folder.readConfig()["model_path"], "models/" + kTinyChatA.file);
  expectAnswered();
}

// A file dropped into models/ whose name sorts before every other: the running model stays the
// default, whether the configuration names it or it was chosen as the first file at start.
struct NewFileCase {
  const char* what;
  Json config;
};
void PrintTo(const NewFileCase& newFile, std::ostream* out) { *out << newFile.what; }

class RealEngineNewFileTest : public RealEngineModelsTest, public ::testing::WithParamInterface<NewFileCase> {};

TEST_P(RealEngineNewFileTest, ARereadFolderOffersTheNewModelAndKeepsTheRunningOne) {
  folder.writeConfig(GetParam().config);
  start();
  folder.linkModel(kTinyChatC, "AAA-New-F16.gguf");
  EXPECT_EQ(program().call("ReloadModels"), kDone);

  auto added = modelEntry("AAA-New");
  ASSERT_FALSE(added.is_null()) << result("GetAvailableModels").dump(1);
  EXPECT_EQ(added["is_default"], false) << added;
  EXPECT_EQ(added["is_loaded"], false) << added;
  auto running = modelEntry(kTinyChatA.name);
  EXPECT_EQ(running["is_default"], true) << running;
  EXPECT_EQ(running["is_loaded"], true) << running;
  expectCurrentModel(kTinyChatA.name);
  expectAnswered();

  auto switched = result("SwitchModel", {"AAA-New"});
  EXPECT_EQ(switched["success"], true) << switched;
  expectCurrentModel("AAA-New");
  expectAnswered();
}

INSTANTIATE_TEST_SUITE_P(NewFiles, RealEngineNewFileTest,
                         ::testing::Values(NewFileCase{"ModelPathSet", Json::object()},
                                           NewFileCase{"NoModelPath", Json{{"model_path", ""}}}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(RealEngineModelsTest, DeletingAModelRemovesItsFileAndItsEntry) {
  // A copy, never a link: the deletion must not reach the shared tiny model.
  const auto spare = folder.path() / "models" / "Spare-F16.gguf";
  std::filesystem::copy_file(quenlo::testing::tiny_models_folder() / kTinyChatC.file, spare);
  start();
  ASSERT_FALSE(modelEntry("Spare").is_null());

  EXPECT_EQ(program().call("DeleteModel", {"Spare"}), kDone);
  EXPECT_FALSE(std::filesystem::exists(spare));
  EXPECT_TRUE(modelEntry("Spare").is_null()) << result("GetAvailableModels").dump(1);
  expectCurrentModel(kTinyChatA.name);
}

}  // namespace
}  // namespace quenlo::app::testing
