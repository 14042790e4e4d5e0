// The four export layouts over one conversation that used the search tool.
#include <gtest/gtest.h>

#include "chat/export.h"
#include "chat/knowledge_sources.h"
#include "chat/window_forms.h"

namespace quenlo::chat {
namespace {

// Applies isToolStep as a filter before the export functions see the list. It takes the vector by
// value, so erasing leaves the caller's messages alone.
std::vector<store::Message> visible(std::vector<store::Message> messages) {
  std::erase_if(messages, isToolStep);
  return messages;
}

class ExportTest : public ::testing::Test {
 protected:
  store::Conversation conversation{.ID = "c1", .Title = "Trip <plans>"};
  // Six messages go in and four remain: the assistant message that only carries a tool call and
  // the raw tool result are dropped. Index 1 is therefore the "Sunny" answer, and the tests below
  // rely on that.
  std::vector<store::Message> messages = visible({
      {.Role = "user", .Content = "Weather, \"today\"?\r\nand\rtomorrow"},
      {.Role = "assistant", .Content = "", .ToolCalls = R"([{"id":"1"}])"},
      {.Role = "tool", .Content = "raw hits"},
      {.Role = "assistant", .Content = "Sunny", .ThinkingContent = "look it up",
       .SearchResults = R"([{"title":"t"}])", .CreatedAt = SystemTime{} + std::chrono::seconds(1)},
      {.Role = "user", .Content = "again"},
      {.Role = "user", .Content = "and again"},
  });
};

TEST_F(ExportTest, Markdown) {
  // Reasoning and search results are not part of the Markdown layout.
  EXPECT_EQ(exportMarkdown(conversation, messages),
            "# Trip <plans>\n\n## 用户\n\nWeather, \"today\"?\r\nand\rtomorrow\n\n## 助手\n\nSunny\n\n"
            "## 用户\n\nagain\n\n## 用户\n\nand again\n\n");
  // A conversation without messages still gets its title heading.
  EXPECT_EQ(exportMarkdown(conversation, {}), "# Trip <plans>\n\n");
}

TEST_F(ExportTest, PlainText) {
  EXPECT_EQ(exportPlainText(conversation, {messages[1]}), "Trip <plans>\n\n[助手]\n\nSunny\n\n");
}

// Each user message opens a row and a following answer fills its output column. "again" is
// followed by another question, so its output stays empty. Inside a field quotes are doubled, and
// both \r\n and a lone \r become \n.
TEST_F(ExportTest, CsvPairsQuestionsWithTheFinalAnswer) {
  EXPECT_EQ(exportCSV(messages),
            "instruction,input,output\n"
            "\"\",\"Weather, \"\"today\"\"?\nand\ntomorrow\",\"Sunny\"\n"
            "\"\",\"again\",\"\"\n"
            "\"\",\"and again\",\"\"\n");
  // An answer with no question before it makes no row, which leaves just the header.
  EXPECT_EQ(exportCSV({{.Role = "assistant", .Content = "orphan"}}), "instruction,input,output\n");
}

TEST_F(ExportTest, JsonCarriesReasoningAndSearchResults) {
  auto parsed = nlohmann::ordered_json::parse(exportJSON(messages));
  ASSERT_EQ(parsed.size(), 4u);
  // Comparing the whole object also shows that empty reasoning and search results leave no key
  // behind, and that line endings stay as stored, unlike in CSV.
  EXPECT_EQ(parsed[0].dump(), R"({"role":"user","content":"Weather, \"today\"?\r\nand\rtomorrow","created_at":")" +
                                  format_rfc3339(SystemTime{}) + "\"}");
  EXPECT_EQ(parsed[1]["thinking_content"], "look it up");
  // Search results are exported as a string holding the stored JSON, not as a nested array;
  // knowledge sources, by contrast, become a real array.
  EXPECT_EQ(parsed[1]["search_results"], R"([{"title":"t"}])");
  EXPECT_EQ(exportJSON({}), "[]");
  // Two-blank indentation, the page-safe escapes of the ecosystem's JSON writer.
  EXPECT_NE(exportJSON(messages).find("\n  {\n    \"role\": \"user\""), std::string::npos);
}

TEST_F(ExportTest, KnowledgeSourcesGoWithTheirAnswerInMarkdownAndJson) {
  // The second source has no document name, so Markdown falls back to its ID, "d2". The blank line
  // in the first text checks that the quote carries on with a bare ">" instead of breaking in two.
  const std::vector<KnowledgeSource> sources{
      {.KnowledgeBase = "notes", .DocumentID = "d1", .DocumentName = "key.md", .ChunkIndex = 0, .Score = 0.5,
       .Text = "The key is under the pot.\n\nAsk Ana."},
      {.KnowledgeBase = "notes", .DocumentID = "d2", .ChunkIndex = 6, .Text = "unnamed"}};
  const std::vector<store::Message> cited{
      {.Role = "user", .Content = "Where is the key?"},
      {.Role = "assistant", .Content = "Under the pot [1].", .KnowledgeSources = knowledgeSourcesJSON(sources)}};

  // Chunk numbers are shown counting from one: stored index 0 reads as 1 and 6 as 7. JSON keeps
  // the stored index, so the same chunk is 6 there.
  EXPECT_EQ(exportMarkdown(conversation, cited),
            "# Trip <plans>\n\n## 用户\n\nWhere is the key?\n\n## 助手\n\nUnder the pot [1].\n\n"
            "### 知识库来源\n\n"
            "[1] key.md（notes · 分块 1）\n\n> The key is under the pot.\n>\n> Ask Ana.\n\n"
            "[2] d2（notes · 分块 7）\n\n> unnamed\n\n");

  auto parsed = nlohmann::ordered_json::parse(exportJSON(cited));
  EXPECT_FALSE(parsed[0].contains("knowledge_sources"));
  const auto& exported = parsed[1]["knowledge_sources"];
  ASSERT_EQ(exported.size(), 2u);
  EXPECT_EQ(exported[0]["document_name"], "key.md");
  EXPECT_EQ(exported[0]["text"], sources[0].Text);
  EXPECT_EQ(exported[1]["chunk_index"], 6);
  // Messages from before the references were kept export as they did.
  EXPECT_FALSE(nlohmann::ordered_json::parse(exportJSON(messages))[1].contains("knowledge_sources"));
}

TEST_F(ExportTest, FormatNames) {
  struct Case {
    // The layouts open differently, so a prefix is enough to tell which one was chosen: "# Trip"
    // is Markdown, "Trip" plain text, "[" JSON and "instruction" the CSV header. The mixed case in
    // the names checks that letter case does not matter.
    std::string format, prefix;
  } cases[] = {{"MD", "# Trip"}, {"markdown", "# Trip"}, {"Json", "["}, {"txt", "Trip"},
               {"plain", "Trip"},  {"PlainText", "Trip"}, {"CSV", "instruction"}};
  for (const auto& c : cases) {
    auto text = exportAs(c.format, conversation, messages);
    // Stops before the result is dereferenced, since exportAs returns an error instead of text for
    // a format it does not know.
    ASSERT_TRUE(text) << c.format;
    EXPECT_TRUE(text->starts_with(c.prefix)) << c.format;
  }
  auto pdf = exportAs("pdf", conversation, messages);
  ASSERT_FALSE(pdf);
  EXPECT_EQ(pdf.error().message(), "unsupported export format: pdf");
}

}  // namespace
}  // namespace quenlo::chat
