// Start-up where the user's data is at stake: a data key that cannot be loaded, a config.json
// that cannot be used, the web search keys still in config.json, and the clean-up of abandoned
// conversations with its one-time report to the page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "started_app_fixture.h"
#include "store/store.h"
#include "support/log_capture.h"

namespace quenlo::app::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The data key start-up created in `appDir`.
secrets::Key dataKeyOf(const std::filesystem::path& appDir) {
  // Both tests that use this call it after openStores, so it reads the key file the app works
  // with. A failure is recorded and gives an empty key, letting the caller carry on to its own
  // checks.
  auto key = secrets::LoadOrCreateKey(appDir / "data" / ".enc_key");
  EXPECT_TRUE(key) << key.error().message();
  return key ? secrets::Key(*key) : std::nullopt;
}

// The copies of config.json kept beside it.
std::vector<std::filesystem::path> keptConfigCopies(const std::filesystem::path& appDir) {
  // Looks only at the folder itself, not below it. Directory order is unspecified, so callers
  // check that there is exactly one copy before they use the first.
  std::vector<std::filesystem::path> copies;
  for (const auto& entry : std::filesystem::directory_iterator(appDir)) {
    if (entry.path().filename().string().starts_with("config.json.invalid-")) copies.push_back(entry.path());
  }
  return copies;
}

using DataKeyStartTest = StartedAppTest;

TEST_F(DataKeyStartTest, AKeyThatCannotBeLoadedIsShownAndNothingIsStoredWithoutIt) {
  writeModels({"Tiny-Q4_K_M.gguf"});
  writeConfig("models/Tiny-Q4_K_M.gguf");
  const auto keyFile = dir / "data" / ".enc_key";
  // A key restored with a line break added, the data key's own file left as it is.
  quenlo::testing::write_file(keyFile, std::string(32, 'k') + "\n");
  start();

  const auto boxes = desktop->messageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "数据密钥加载失败");
  EXPECT_THAT(boxes[0].message, HasSubstr(keyFile.string()));
  EXPECT_THAT(boxes[0].message, HasSubstr("more than 32 bytes"));
  EXPECT_EQ(quenlo::testing::read_file(keyFile), std::string(32, 'k') + "\n") << "never replaced";

  EXPECT_THAT(call("CreateConversation").value("refused", ""), HasSubstr("data key is unavailable"));
  EXPECT_EQ(call("GetConversations"), Json::array());
}

using StartupTest = AppTest;

TEST_F(StartupTest, AConfigFileThatCannotBeUsedIsKeptBesideItAndShown) {
  struct Case {
    const char* label;
    std::string content;
    bool loads;  // start-up goes on with the defaults
    std::string title;
    std::string message;
  };
  const Case cases[] = {
      {"syntax error", R"({"port": 8080,)", false, "配置加载失败", "加载配置文件失败: 解析配置文件失败: "},
      {"invalid value", R"({"port": 0})", true, "配置无效", "invalid port: 0 (must be 1-65535)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SeparateApp run;
    quenlo::testing::write_file(run.dir / "config.json", c.content);
    EXPECT_EQ(AppTestAccess::loadConfiguration(*run.app), c.loads);

    const auto copies = keptConfigCopies(run.dir.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(quenlo::testing::read_file(copies[0]), c.content);
    const auto boxes = run.desktop->messageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, c.title);
    EXPECT_THAT(boxes[0].message, HasSubstr(c.message));
    EXPECT_THAT(boxes[0].message, HasSubstr(copies[0].string()));

    // A later settings change writes config.json; the user's own text stays in the copy.
    EXPECT_TRUE(run.app->window().SetCloseAction("tray"));
    EXPECT_EQ(quenlo::testing::read_file(copies[0]), c.content);
  }
}

// A settings save from the page before start-up moved the keys (its first seconds, or every run
// without the data key) keeps them in config.json.
TEST_F(StartupTest, ASettingsSaveBeforeTheKeysMovedKeepsThem) {
  SeparateApp run;
  auto file = config::ToJson(config::DefaultConfig());
  file["search_engines"] = {{"tavily_api_key", "tv-file"}};
  quenlo::testing::write_file(run.dir / "config.json", file.dump(2));
  ASSERT_TRUE(run.call("UpdateConfig", Json::array({Json{{"temperature", 0.4}}})));
  ASSERT_TRUE(run.app->window().SetCloseAction("tray"));
  auto raw = config::LoadRaw(run.dir / "config.json");
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ((*raw)["temperature"], 0.4);
  EXPECT_EQ((*raw)["search_engines"]["tavily_api_key"], "tv-file");
}

TEST_F(StartupTest, SearchKeysLeaveConfigJsonOnlyOnceTheDatabaseHoldsThemAll) {
  struct Case {
    const char* label;
    Json fileKeys;
    std::string heldOllamaKey;  // in the database before start-up
    bool refuseTavily;          // the database refuses to store the tavily key
    std::string ollamaAfter;
    bool fileKeepsKeys;
  };
  // In the first row the stored "ol-db" wins over "ol-file", and the file can drop its keys
  // because the database has one for each. In the second "ol-file" is stored but the tavily key is
  // refused, so the file keeps both keys, even the one that did get across.
  const Case cases[] = {
      {"the database already holds a newer key", {{"ollama_api_key", "ol-file"}}, "ol-db", false, "ol-db", false},
      {"a key the database refuses stays in the file",
       {{"ollama_api_key", "ol-file"}, {"tavily_api_key", "tv-file"}}, "", true, "ol-file", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SeparateApp run;
    // Starts from the complete defaults so that the file loads normally and the rows differ only
    // in their search_engines section.
    auto file = config::ToJson(config::DefaultConfig());
    file["search_engines"] = c.fileKeys;
    quenlo::testing::write_file(run.dir / "config.json", file.dump(2));
    ASSERT_TRUE(AppTestAccess::loadConfiguration(*run.app));
    ASSERT_TRUE(AppTestAccess::openStores(*run.app));
    auto& db = AppTestAccess::database(*run.app);
    // Taken once the stores are open and used for both seeding and reading back, so the test
    // encrypts and decrypts with the app's own key.
    const auto key = dataKeyOf(run.dir.path());
    if (!c.heldOllamaKey.empty()) {
      ASSERT_TRUE(store::SetEncryptedSetting(db, store::kSettingSearchOllamaAPIKey, c.heldOllamaKey, key));
    }
    if (c.refuseTavily) {
      // The trigger aborts inserts of this one setting and lets others through, giving a partial
      // failure: the ollama key is stored while the tavily key is not.
      ASSERT_TRUE(db.execute(Context::background(),
                             "CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN new.key = 'search_tavily_api_key'"
                             " BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    }

    AppTestAccess::migrateSearchKeys(*run.app);
    EXPECT_EQ(store::GetEncryptedSetting(db, store::kSettingSearchOllamaAPIKey, key), c.ollamaAfter);
    // Reads the file's own JSON rather than a filled-in configuration, so a section that was
    // removed shows up as absent.
    auto raw = config::LoadRaw(run.dir / "config.json");
    ASSERT_TRUE(raw) << raw.error().message();
    if (c.fileKeepsKeys) {
      EXPECT_EQ(raw->value("search_engines", Json()), c.fileKeys);
    } else {
      // The whole section has to be gone; an emptied search_engines object would fail here.
      EXPECT_FALSE(raw->contains("search_engines")) << raw->dump();
    }
  }
}

TEST_F(StartupTest, AbandonedConversationsAreLoggedWithoutTitlesAndHandedOutOnce) {
  ASSERT_TRUE(AppTestAccess::loadConfiguration(app()));
  ASSERT_TRUE(AppTestAccess::openStores(app()));
  const auto longAgo = std::chrono::system_clock::now() - 1h;
  store::Conversation abandoned{.Title = "my secret trip", .CreatedAt = longAgo, .UpdatedAt = longAgo};
  ASSERT_TRUE(store::CreateConversation(AppTestAccess::database(app()), abandoned, dataKeyOf(dir.path())));
  AppTestAccess::createService(app());

  quenlo::testing::LogCapture logs;
  AppTestAccess::cleanupAbandonedConversations(app());
  const auto logged = logs.find("[startup] removed abnormal conversations");
  ASSERT_TRUE(logged);
  EXPECT_EQ(quenlo::testing::field(*logged, "count"), 1);
  for (const auto& field : logged->fields) EXPECT_THAT(field.value.dump(), Not(HasSubstr("secret"))) << field.key;
  EXPECT_EQ(events->named("chat:abnormal_cleanup").size(), 1u);

  const auto first = app().chat().GetCleanupResult();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Title, "my secret trip");
  EXPECT_TRUE(app().chat().GetCleanupResult().empty()) << "handed out once";
}

}  // namespace
}  // namespace quenlo::app::testing
