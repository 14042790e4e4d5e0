// The knowledge-base methods of the page: their guards before the stores exist, the refusals
// the page relies on, and the switches that change and save the configuration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "config/config.h"

namespace quenlo::app::testing {
namespace {

using ::testing::ElementsAre;

// Open yields an owning pointer inside a result. It is moved out and turned into a shared_ptr, the
// form in which setKnowledgeBase takes the store.
std::shared_ptr<rag::VectorStore> memoryStore() {
  auto opened = rag::VectorStore::Open("");
  EXPECT_TRUE(opened) << opened.error().message();
  return std::shared_ptr<rag::VectorStore>(std::move(*opened));
}

// A failed listing is recorded by the EXPECT and then read as an empty list through value_or, so
// the caller's comparison still runs and prints what it got instead of touching a missing value.
std::vector<std::string> collectionNames(App& app) {
  auto listed = app.ListKnowledgeBases();
  EXPECT_TRUE(listed) << listed.error().message();
  std::vector<std::string> names;
  for (const auto& info : listed.value_or(std::vector<rag::CollectionInfo>{})) names.push_back(info.Name);
  return names;
}

using KnowledgeBaseTest = AppTest;

TEST_F(KnowledgeBaseTest, EveryMethodThatNeedsTheStoresRefusesBeforeThey) {
  AppTestAccess::setConfig(app(), config::DefaultConfig());
  // The methods return different result types. statusOf drops the list that two of them carry, so
  // all seven fit one signature and one loop can check them.
  const std::pair<const char*, std::function<Status(App&)>> calls[] = {
      {"list", [](App& a) { return statusOf(a.ListKnowledgeBases()); }},
      {"create", [](App& a) { return a.CreateKnowledgeBase("notes"); }},
      {"delete", [](App& a) { return a.DeleteKnowledgeBase("notes"); }},
      {"upload", [](App& a) { return a.UploadDocument("default", "a.txt", "aGk=", "text/plain"); }},
      {"documents", [](App& a) { return statusOf(a.ListDocuments("default")); }},
      {"delete document", [](App& a) { return a.DeleteDocument("default", "doc"); }},
      {"activate", [](App& a) { return a.SetActiveKnowledgeBase("notes"); }},
  };
  for (const auto& [label, call] : calls) {
    // Nothing has installed a knowledge base in this app, so each call must stop at its guard. The
    // ASSERT comes before error() is read, because only a failed result has an error.
    auto result = call(app());
    ASSERT_FALSE(result) << label;
    EXPECT_EQ(result.error().message(), "知识库未初始化") << label;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json")) << "a refused activation saves nothing";
}

TEST_F(KnowledgeBaseTest, DocumentListNeedsTheCatalogueToo) {
  // The vector store is present and only the catalogue is missing; the listing must answer with
  // the same message as when neither exists.
  AppTestAccess::setKnowledgeBase(app(), memoryStore(), /*withCatalogue=*/false);
  auto listed = app().ListDocuments("default");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "知识库未初始化");
}

TEST_F(KnowledgeBaseTest, KeepsTheDefaultAndRefusesAnEmptyName) {
  AppTestAccess::setKnowledgeBase(app(), memoryStore());
  // Both collections are created first, so the refusal to delete "default" concerns one that
  // exists, and the deletion of "notes" has something to remove.
  ASSERT_TRUE(app().CreateKnowledgeBase("default"));
  ASSERT_TRUE(app().CreateKnowledgeBase("notes"));

  auto unnamed = app().CreateKnowledgeBase("");
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message(), "知识库名称不能为空");
  auto deleteDefault = app().DeleteKnowledgeBase("default");
  ASSERT_FALSE(deleteDefault);
  EXPECT_EQ(deleteDefault.error().message(), "不能删除默认知识库");

  ASSERT_TRUE(app().DeleteKnowledgeBase("notes"));
  // The exact match shows two things at once: "notes" is gone, and neither the unnamed creation
  // nor the refused deletion changed the list.
  EXPECT_THAT(collectionNames(app()), ElementsAre("default"));
}

TEST_F(KnowledgeBaseTest, UploadWaitsForTheEngine) {
  AppTestAccess::setKnowledgeBase(app(), memoryStore());
  // These are the same arguments as in the first test, but the stores exist now, so the call gets
  // past that guard and stops at the next one: no engine was started to compute embeddings.
  auto upload = app().UploadDocument("default", "a.txt", "aGk=", "text/plain");
  ASSERT_FALSE(upload);
  EXPECT_EQ(upload.error().message(), "AI 服务未启动，无法生成嵌入向量");
}

TEST_F(KnowledgeBaseTest, ActivatingAKnowledgeBaseIsHeldAndSaved) {
  AppTestAccess::setKnowledgeBase(app(), memoryStore());
  AppTestAccess::setConfig(app(), config::DefaultConfig());
  // No collection called "notes" was created here, so activation does not depend on the name being
  // in the store.
  ASSERT_TRUE(app().SetActiveKnowledgeBase("notes"));
  EXPECT_EQ(app().GetActiveKnowledgeBase(), "notes");
  auto saved = config::Load(dir / "config.json");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->config.rag_active_kb, "notes");
}

TEST_F(KnowledgeBaseTest, RetrievalOnSwitchesWebSearchOffOnce) {
  config::Config config = config::DefaultConfig();
  // Web search has to start switched on in some mode, otherwise enabling retrieval would have
  // nothing to switch off and no event would be due.
  config.search_mode = "auto";
  AppTestAccess::setConfig(app(), config);

  app().SetRAGEnabled(true);
  EXPECT_TRUE(app().IsRAGEnabled());
  EXPECT_EQ(app().GetConfig().search_mode, "off");
  // The file is read back on its own, since the answers above come from the configuration held in
  // memory and would look right even if nothing had been saved.
  auto saved = config::Load(dir / "config.json");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_TRUE(saved->config.rag_enabled);
  EXPECT_EQ(saved->config.search_mode, "off");
  auto disabled = events->named("search:autoDisabled");
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_TRUE(disabled[0].payload.is_null());

  // Search already off, and switching retrieval off: no further event.
  app().SetRAGEnabled(true);
  // Switching retrieval off does not bring the earlier "auto" back with an event: the count below
  // stays at the one from the first call.
  app().SetRAGEnabled(false);
  EXPECT_FALSE(app().IsRAGEnabled());
  EXPECT_FALSE(config::Load(dir / "config.json")->config.rag_enabled);
  EXPECT_EQ(events->named("search:autoDisabled").size(), 1u);
}

TEST_F(KnowledgeBaseTest, RerankFollowsTheConfiguredReranker) {
  config::Config config = config::DefaultConfig();
  AppTestAccess::setConfig(app(), config);
  EXPECT_FALSE(app().RerankEnabled());
  // No file is created at this path, so the answer depends on the setting alone and not on the
  // model being there.
  config.reranker_model_path = "models/bge-reranker.gguf";
  AppTestAccess::setConfig(app(), config);
  EXPECT_TRUE(app().RerankEnabled());
}

}  // namespace
}  // namespace quenlo::app::testing
