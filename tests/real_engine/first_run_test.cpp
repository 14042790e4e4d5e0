// A first run with what the user already has: no engine in runtime/ but one on the PATH, no
// model in models/ but one in a Hugging Face hub cache under the home folder. The program finds
// the engine by itself, says that models are missing, proposes the cache, and once the user
// takes it the model loads from where it lies.
#include <gmock/gmock.h>

#include <fstream>

#include "real_engine_fixture.h"

namespace quenlo::app::testing {
namespace {

namespace fs = std::filesystem;

class RealEngineFirstRunTest : public RealEngineTest {
 protected:
  fs::path home() const { return folder.path() / "home"; }
  fs::path hub() const { return home() / ".cache" / "huggingface" / "hub"; }
  fs::path snapshot() const { return hub() / "models--tiny--TinyChat-GGUF" / "snapshots" / "rev1"; }

  // The hub cache layout: the snapshot's file is a link into the repository's blobs.
  void fillHubCache() const {
    const fs::path repo = hub() / "models--tiny--TinyChat-GGUF";
    fs::create_directories(repo / "blobs");
    fs::create_directories(snapshot());
    fs::create_directories(repo / "refs");
    std::ofstream(repo / "refs" / "main") << "rev1";
    fs::create_symlink(quenlo::testing::tiny_models_folder() / kTinyChatA.file, repo / "blobs" / "5e1f");
    fs::create_symlink("../../blobs/5e1f", snapshot() / kTinyChatA.file);
  }

  // Nothing in the application folder; the engine's own folder on the PATH.
  std::map<std::string, std::string> firstRunEnvironment() const {
    fs::remove_all(folder.path() / "runtime");
    fs::remove_all(folder.path() / "models");
    folder.writeConfig({{"model_path", ""}});
    const std::string enginePath = quenlo::testing::real_engine_path().parent_path().string();
    return {{"HOME", home().string()}, {"PATH", enginePath + ":/usr/bin:/bin"}, {"XDG_CACHE_HOME", ""}};
  }
};

TEST_F(RealEngineFirstRunTest, EngineOnThePathAndAModelFoundInTheHubCache) {
  fillHubCache();
  launch(firstRunEnvironment());
  auto noModels = waitForEvent("server:status", 0, [](const Json& status) { return status.value("setup", "") == "no_models"; });
  ASSERT_TRUE(noModels) << program().output();

  const Json status = result("GetServerStatus");
  EXPECT_EQ(status["engine"]["path"], quenlo::testing::real_engine_path().string()) << status;
  EXPECT_EQ(status["engine"]["origin"], "path") << status;
  EXPECT_THAT(status["engine"]["version"].get<std::string>(), ::testing::StartsWith("version: ")) << status;
  EXPECT_THAT(status["error"].get<std::string>(), ::testing::HasSubstr((folder.path() / "models").string()));

  const Json proposals = result("FindModelFolders");
  ASSERT_EQ(proposals.size(), 1u) << proposals;
  EXPECT_EQ(proposals[0]["path"], hub().string());
  EXPECT_EQ(proposals[0]["models"], Json::array({kTinyChatA.name}));
  EXPECT_EQ(proposals[0]["in_use"], false);

  const size_t from = eventCount("server:status");
  EXPECT_EQ(program().call("UseModelFolder", {hub().string()}), kDone);
  ASSERT_TRUE(waitForModelReady(kTinyChatA.name, from)) << program().output();
  EXPECT_EQ(folder.readConfig()["model_dirs"], Json::array({hub().string()}));
  EXPECT_EQ(result("GetServerStatus").count("setup"), 0u);

  // The model is used where it lies: the preset names the snapshot's path, nothing was copied.
  std::ifstream preset(folder.path() / "router-preset.ini");
  const std::string presetText{std::istreambuf_iterator<char>(preset), {}};
  EXPECT_THAT(presetText, ::testing::HasSubstr("model = " + (snapshot() / kTinyChatA.file).string())) << presetText;
  EXPECT_FALSE(fs::exists(folder.path() / "models" / kTinyChatA.file));
  EXPECT_EQ(modelEntry(kTinyChatA.name)["source_dir"], hub().string());

  auto turn = send("", "are you there?");
  EXPECT_TRUE(turn.answered()) << Json(turn.events).dump(1);
  auto refused = program().call("DeleteModel", {kTinyChatA.name});
  EXPECT_THAT(refused.value("error", ""), ::testing::HasSubstr("Quenlo 不会删除它")) << refused;
  EXPECT_TRUE(fs::exists(snapshot() / kTinyChatA.file));
}

}  // namespace
}  // namespace quenlo::app::testing
