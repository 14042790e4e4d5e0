// The settings page's configuration save: a change names only the members it changes, and
// everything else keeps the value it has when the change is made — also a member changed since
// the page read the record.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "config/config.h"
#include "support/temp_dir.h"

namespace quenlo::app::testing {
namespace {

using Json = nlohmann::ordered_json;

class SettingsMethodsTest : public AppTest {
 protected:
  void SetUp() override {
    config::Config config = config::DefaultConfig();
    config.temperature = 0.3;
    config.model_path = "models/A.gguf";
    config.rag_enabled = true;
    AppTestAccess::setConfig(app(), config);
  }

  config::Config saved() {
    auto loaded = config::Load(dir / "config.json");
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded ? loaded->config : config::Config{};
  }
};

TEST_F(SettingsMethodsTest, AChangeKeepsWhatItDoesNotName) {
  const Json pageRecord = config::ToJson(app().settings().GetConfig());
  // A model switch saves its model while the page holds the record it read.
  ASSERT_TRUE(AppTestAccess::modelHooks(app()).saveModelPath("models/B.gguf"));

  ASSERT_TRUE(call("UpdateConfig", Json::array({Json{{"top_p", 0.5}}})));
  for (const auto& config : {app().settings().GetConfig(), saved()}) {
    EXPECT_DOUBLE_EQ(config.top_p, 0.5);
    EXPECT_DOUBLE_EQ(config.temperature, 0.3) << "a member the call omits keeps its value";
    EXPECT_TRUE(config.rag_enabled);
    EXPECT_EQ(config.model_path, "models/B.gguf") << "the switch's model stays";
  }

  // A whole record still works and sets every member it holds.
  Json whole = pageRecord;
  whole["temperature"] = 0.9;
  ASSERT_TRUE(call("UpdateConfig", Json::array({whole})));
  EXPECT_DOUBLE_EQ(app().settings().GetConfig().temperature, 0.9);
  EXPECT_EQ(app().settings().GetConfig().model_path, "models/A.gguf");
}

TEST_F(SettingsMethodsTest, ARefusedChangeChangesNothing) {
  const Json refused[] = {
      {{"top_p", 0.5}, {"temperature", "warm"}},  // a member of the wrong type
      {{"top_p", 0.5}, {"temperature", 7.0}},     // out of range
  };
  for (const auto& patch : refused) {
    auto result = call("UpdateConfig", Json::array({patch}));
    ASSERT_FALSE(result) << patch.dump();
    EXPECT_TRUE(result.error().message().starts_with("配置验证失败")) << result.error().message();
    EXPECT_DOUBLE_EQ(app().settings().GetConfig().top_p, config::DefaultConfig().top_p) << patch.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json")) << "nothing is saved";
}

// A switch the page flips is in force at once; when config.json cannot be written, the call
// says so instead of passing for saved.
TEST_F(SettingsMethodsTest, ASwitchThatCannotBeSavedIsTold) {
  std::filesystem::remove(dir / "config.json");
  std::filesystem::create_directories(dir / "config.json" / "occupied");
  const struct {
    const char* method;
    Json args;
  } cases[] = {{"SetRAGEnabled", Json::array({false})}, {"SetCloseAction", Json::array({"tray"})}};
  for (const auto& c : cases) {
    auto result = call(c.method, c.args);
    ASSERT_FALSE(result) << c.method;
    EXPECT_TRUE(result.error().message().starts_with("保存配置失败: ")) << result.error().message();
  }
  EXPECT_FALSE(app().knowledge().IsRAGEnabled()) << "in force although not saved";
  EXPECT_EQ(app().window().HandleCloseRequest(), "tray");
}

// The local-file route shows the images the settings name and those picked in this run, by the
// file they really are; nothing else on the machine.
TEST_F(SettingsMethodsTest, OnlyTheImagesTheUserChoseCanBeShown) {
  for (const char* name : {"avatar.png", "picked.png", "key.png"}) quenlo::testing::write_file(dir / name, "png");
  std::filesystem::create_symlink(dir / "avatar.png", dir / "avatar-link.png");
  auto config = app().settings().GetConfig();
  config.user_avatar = (dir / "avatar-link.png").string();
  AppTestAccess::setConfig(app(), config);
  desktop->nextAnswer = (dir / "picked.png").string();
  ASSERT_TRUE(app().settings().SelectImageFile());

  const auto real = [&](const char* name) { return std::filesystem::canonical(dir / name); };
  EXPECT_TRUE(app().showsLocalImage(real("avatar.png")));
  EXPECT_TRUE(app().showsLocalImage(real("picked.png")));
  EXPECT_FALSE(app().showsLocalImage(real("key.png")));
}

}  // namespace
}  // namespace quenlo::app::testing
