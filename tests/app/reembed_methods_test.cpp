// Re-embedding through the page's methods: the guards, the list's mark before and after, the
// progress events under "reembed:" + the knowledge base, and a cancel by that id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "config/config.h"
#include "rag/ingest_fakes.h"
#include "support/base64.h"

namespace quenlo::app::testing {
namespace {

using ::testing::ElementsAre;

// Forty paragraphs of about 600 characters: forty chunks, two batches.
std::string notes() {
  std::string text;
  for (int i = 0; i < 40; ++i) {
    // Paragraph 0 starts with 25 characters and grows by 13 at a time until it has at least 600:
    // 45 additions make 610.
    std::string paragraph = "Paragraph " + std::to_string(i) + " of the notes.";
    while (paragraph.size() < 600) paragraph += " filler words";
    text += paragraph + "\n\n";
  }
  return text;
}

// Prepares a document whose embeddings are out of date. The test and the App share one embedder,
// so changing its model name here is enough to make the stored vectors stale.
class ReembedMethodsTest : public AppTest {
 protected:
  // A knowledge base holding notes.txt embedded by "old"; "new" is now in force.
  void SetUp() override {
    AppTestAccess::setConfig(app(), config::DefaultConfig());
    auto opened = rag::VectorStore::Open("");
    ASSERT_TRUE(opened) << opened.error().message();
    embedder->model = "old";
    running = &AppTestAccess::publishRunning(app(), {.store = std::move(*opened), .embedder = embedder});
    AppTestAccess::setServerReady(app(), true);
    ASSERT_TRUE(call("UploadDocument", {"default", "notes.txt", quenlo::testing::base64(notes()), "text/plain"}));
    // The change has to come after the upload, or the document would be stored under "new" and
    // nothing would be stale.
    embedder->model = "new";
    embedder->shift = 1;
  }

  // False can also mean that the list failed or did not hold exactly one document, but the EXPECT
  // lines have then already failed the test.
  bool listedStale() {
    auto listed = call("ListDocuments", {"default"});
    EXPECT_TRUE(listed) << listed.error().message();
    nlohmann::ordered_json json = listed.value_or(nlohmann::ordered_json::array());
    EXPECT_EQ(json.size(), 1u);
    return json.size() == 1 && json[0].value("embedding_stale", false);
  }

  Status reembed() { return app().knowledge().ReembedDocuments(*running, "default"); }

  std::shared_ptr<quenlo::testing::FakeEmbedder> embedder = std::make_shared<quenlo::testing::FakeEmbedder>();
  const Running* running = nullptr;
};

TEST(ReembedGuards, RefusesWithoutTheKnowledgeBaseTheModelOrTheEmbedder) {
  struct Case {
    std::string label;
    bool knowledgeBase;
    bool modelReady;
    bool embedder;
    std::string error;
  };
  // Each case takes away one of the three parts and keeps the other two, so the error can only
  // come from that part. A missing store and a missing embedder give the same message.
  const Case cases[] = {
      {"no knowledge base", false, true, true, "知识库未初始化"},
      {"no model", true, false, true, "AI 服务未启动，无法生成嵌入向量"},
      {"no embedder", true, true, false, "知识库未初始化"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SeparateApp separate;
    App& app = *separate.app;
    AppTestAccess::RunningParts parts;
    if (c.knowledgeBase) parts.store = std::move(*rag::VectorStore::Open(""));
    if (c.embedder) parts.embedder = std::make_shared<quenlo::testing::FakeEmbedder>();
    const Running& running = AppTestAccess::publishRunning(app, std::move(parts));
    AppTestAccess::setServerReady(app, c.modelReady);
    auto result = app.knowledge().ReembedDocuments(running, "default");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    // A refusal comes before the first progress event, so the page is not left showing a task that
    // never started.
    EXPECT_THAT(separate.events->named("rag:progress"), ::testing::IsEmpty());
  }
}

TEST_F(ReembedMethodsTest, ReportsEachBatchAndClearsTheMark) {
  ASSERT_TRUE(listedStale());
  auto result = reembed();
  ASSERT_TRUE(result) << result.error().message();
  std::vector<std::pair<int, int>> steps;
  for (const auto& event : events->named("rag:progress")) {
    EXPECT_EQ(event.payload["task_id"], "reembed:default");
    EXPECT_EQ(event.payload["collection"], "default");
    EXPECT_EQ(event.payload["file_name"], "notes.txt");
    EXPECT_EQ(event.payload["stage"], "embedding");
    steps.emplace_back(event.payload["done"].get<int>(), event.payload["total"].get<int>());
  }
  // Forty chunks in batches of at most 32: one event before any work, one after the first 32, and
  // one after the remaining 8.
  EXPECT_THAT(steps, ElementsAre(std::pair{0, 40}, std::pair{32, 40}, std::pair{40, 40}));
  EXPECT_FALSE(listedStale());
}

TEST_F(ReembedMethodsTest, ACancelByItsTaskIdLeavesTheDocumentAsItWas) {
  Result<void> second;
  // The hook runs inside the first re-embedding, while its id is taken. The second call must be
  // refused at once; if it waited for the first, the test would hang. The cancel then ends the
  // outer run.
  embedder->before_batch = [&](int) {
    second = reembed();  // one re-embedding of a knowledge base at a time
    app().knowledge().CancelKnowledgeTask("reembed:default");
  };
  auto cancelled = reembed();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "重新嵌入已取消");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "这项任务已在进行中");
  // The mark still stands, so the cancelled run did not pass the document off as embedded by
  // "new".
  EXPECT_TRUE(listedStale());

  // Without this the hook would cancel the next run as well.
  embedder->before_batch = nullptr;
  EXPECT_TRUE(reembed()) << "the ended task frees its id";
  EXPECT_FALSE(listedStale());
}

}  // namespace
}  // namespace quenlo::app::testing
