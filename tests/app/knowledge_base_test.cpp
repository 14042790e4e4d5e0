// The knowledge-base methods of the page: their guards before the stores exist, the refusals
// the page relies on, and the switches that change and save the configuration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "config/config.h"

namespace quenlo::app::testing {
namespace {

using ::testing::ElementsAre;

// Ownership moves out of the opened result into the shared pointer, so the store lives as long as
// its last holder.
std::shared_ptr<rag::VectorStore> memoryStore() {
  auto opened = rag::VectorStore::Open("");
  EXPECT_TRUE(opened) << opened.error().message();
  return std::shared_ptr<rag::VectorStore>(std::move(*opened));
}

class KnowledgeBaseTest : public AppTest {
 protected:
  // Goes through the page's own call route. A failed listing is recorded as a test failure and
  // then read as an empty array, so the loop has something valid to walk. The names keep the order
  // of the listing, which matters to matchers such as ElementsAre.
  std::vector<std::string> collectionNames() {
    auto listed = call("ListKnowledgeBases");
    EXPECT_TRUE(listed) << listed.error().message();
    std::vector<std::string> names;
    for (const auto& info : listed.value_or(nlohmann::ordered_json::array())) names.push_back(info["name"]);
    return names;
  }
};

TEST_F(KnowledgeBaseTest, EveryMethodThatNeedsTheStoresRefusesBeforeThey) {
  // A configuration is held but nothing is published as running, so the refusals below come from
  // the absent stores and not from an absent configuration.
  AppTestAccess::setConfig(app(), config::DefaultConfig());
  using Json = nlohmann::ordered_json;
  // A braced list of strings becomes a JSON array of positional arguments. The arguments have the
  // full number for their method, so that the guard is what answers, not a complaint about the
  // call's form.
  const std::pair<const char*, Json> calls[] = {
      {"ListKnowledgeBases", Json::array()},
      {"CreateKnowledgeBase", {"notes"}},
      {"DeleteKnowledgeBase", {"notes"}},
      {"UploadDocument", {"default", "a.txt", "aGk=", "text/plain"}},
      {"IngestUpload", {"default", "upload-1", "a.txt", "text/plain"}},
      {"ListDocuments", {"default"}},
      {"DeleteDocument", {"default", "doc"}},
      {"ReembedDocuments", {"default"}},
      {"SetActiveKnowledgeBase", {"notes"}},
  };
  for (const auto& [method, args] : calls) {
    auto result = call(method, args);
    ASSERT_FALSE(result) << method;
    EXPECT_EQ(result.error().message(), "知识库未初始化") << method;
  }
  // SetActiveKnowledgeBase is in the table above and writes the configuration when it succeeds, so
  // its guard has to run before the save.
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json")) << "a refused activation saves nothing";
}

TEST_F(KnowledgeBaseTest, DocumentListNeedsTheCatalogueToo) {
  // The store is present and the catalogue is not, which isolates the second half of the guard.
  // Both halves answer with the same message.
  AppTestAccess::publishRunning(app(), {.store = memoryStore(), .withCatalogue = false});
  auto listed = call("ListDocuments", {"default"});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "知识库未初始化");
}

TEST_F(KnowledgeBaseTest, KeepsTheDefaultAndRefusesAnEmptyName) {
  AppTestAccess::publishRunning(app(), {.store = memoryStore()});
  ASSERT_TRUE(call("CreateKnowledgeBase", {"default"}));
  ASSERT_TRUE(call("CreateKnowledgeBase", {"notes"}));

  auto unnamed = call("CreateKnowledgeBase", {""});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message(), "知识库名称不能为空");
  auto deleteDefault = call("DeleteKnowledgeBase", {"default"});
  ASSERT_FALSE(deleteDefault);
  EXPECT_EQ(deleteDefault.error().message(), "不能删除默认知识库");

  // Deleting another collection works, so the refusal above depends on the name "default" and not
  // on deletion as such.
  ASSERT_TRUE(call("DeleteKnowledgeBase", {"notes"}));
  // The exact list also proves that the refused calls changed nothing: no unnamed collection was
  // added and the default is still there.
  EXPECT_THAT(collectionNames(), ElementsAre("default"));
}

TEST_F(KnowledgeBaseTest, UploadWaitsForTheEngine) {
  // The store exists but no engine was started, so the upload gets past the store guard and must
  // stop at the next one, with a message of its own.
  const Running& running = AppTestAccess::publishRunning(app(), {.store = memoryStore()});
  auto upload = app().knowledge().UploadDocument(running, "default", "a.txt", "aGk=", "text/plain");
  ASSERT_FALSE(upload);
  EXPECT_EQ(upload.error().message(), "AI 服务未启动，无法生成嵌入向量");
}

TEST_F(KnowledgeBaseTest, ActivatingAKnowledgeBaseIsHeldAndSaved) {
  const Running& running = AppTestAccess::publishRunning(app(), {.store = memoryStore()});
  AppTestAccess::setConfig(app(), config::DefaultConfig());
  // No collection called "notes" is created first: activation records the name it is given.
  ASSERT_TRUE(app().knowledge().SetActiveKnowledgeBase(running, "notes"));
  EXPECT_EQ(app().knowledge().GetActiveKnowledgeBase(), "notes");
  // Reading the file back separates what was saved from what is merely held in memory, which the
  // line above covers.
  auto saved = config::Load(dir / "config.json");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->config.rag_active_kb, "notes");
}

TEST_F(KnowledgeBaseTest, RetrievalOnSwitchesWebSearchOffOnce) {
  config::Config config = config::DefaultConfig();
  // Search has to start in a mode other than off, otherwise switching retrieval on would have
  // nothing to switch off and no event would be sent.
  config.search_mode = "auto";
  AppTestAccess::setConfig(app(), config);

  ASSERT_TRUE(app().knowledge().SetRAGEnabled(true));
  EXPECT_TRUE(app().knowledge().IsRAGEnabled());
  EXPECT_EQ(app().settings().GetConfig().search_mode, "off");
  auto saved = config::Load(dir / "config.json");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_TRUE(saved->config.rag_enabled);
  EXPECT_EQ(saved->config.search_mode, "off");
  auto disabled = events->named("search:autoDisabled");
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_TRUE(disabled[0].payload.is_null());

  // Search already off, and switching retrieval off: no further event.
  ASSERT_TRUE(app().knowledge().SetRAGEnabled(true));
  ASSERT_TRUE(app().knowledge().SetRAGEnabled(false));
  EXPECT_FALSE(app().knowledge().IsRAGEnabled());
  EXPECT_FALSE(config::Load(dir / "config.json")->config.rag_enabled);
  // The recorder keeps earlier events, so a count still at one means that neither of the two later
  // switches sent another.
  EXPECT_EQ(events->named("search:autoDisabled").size(), 1u);
}

TEST_F(KnowledgeBaseTest, RerankFollowsTheConfiguredReranker) {
  config::Config config = config::DefaultConfig();
  AppTestAccess::setConfig(app(), config);
  EXPECT_FALSE(app().knowledge().RerankEnabled());
  // The test never creates this model file; the answer follows from the path being set in the
  // configuration.
  config.reranker_model_path = "models/bge-reranker.gguf";
  AppTestAccess::setConfig(app(), config);
  EXPECT_TRUE(app().knowledge().RerankEnabled());
}

}  // namespace
}  // namespace quenlo::app::testing
