// The message list of a request built from stored conversations: attachment checks, history
// cleaning, media, the reduced path, pre-gathered search results and knowledge-base references.
#include <gtest/gtest.h>

#include "chat/summarizer.h"
#include "common/json_text.h"
#include "rag/document_store.h"
#include "rag/embedder.h"
#include "rag/stale_documents.h"
#include "rag/vector_store.h"
#include "service_fixture.h"
#include "support/local_server.h"
#include "support/log_capture.h"

namespace quenlo::chat::testing {
namespace {

// An image in the form messages store it. The vision test expects this exact string back as the
// part's URL.
constexpr std::string_view kPixel = "data:image/png;base64,iVBORw0KGgo=";

// Joins the roles with commas. An assistant message with tool calls shows as "call", so a tool
// step "call,tool" can be told from a plain answer, "assistant".
std::string roles(const std::vector<llm::ChatMessage>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (!out.empty()) out += ",";
    out += m.role == "assistant" && !m.tool_calls.empty() ? "call" : m.role;
  }
  return out;
}

// The remaining fields keep their defaults; tests that need tool calls, a tool call id or images
// set them on the returned message.
store::Message stored(std::string role, std::string content) {
  return store::Message{.Role = std::move(role), .Content = std::move(content)};
}

// Each call of assemble starts a new conversation, so a test can call it in a loop without
// messages of an earlier round getting into the next. Settings, capabilities and knowledge bases
// belong to the service and stay, so they must be set before the call they are meant for.
class AssemblyTest : public ServiceTest {
 protected:
  // Stores the messages in a new conversation and assembles the answer to the last one.
  Result<AssembledMessages> assemble(std::vector<store::Message> messages, NewTurn turn = {},
                                     const std::string& searchResults = "") {
    conversationID = newConversation();
    for (auto& message : messages) addMessage(conversationID, message);
    // The messages are read back rather than passed on, so the request is built from what the
    // store returns.
    auto all = store::GetMessagesByConversation(*db_, conversationID, key);
    EXPECT_TRUE(all);
    // Most tests give no turn: the last stored message then serves as the question. A turn with
    // text, as in the media test, is used as it is.
    if (turn.text.empty() && !all->empty()) turn.text = all->back().Content;
    return service->buildLLMMessages(service->turnSnapshot(), conversationID, *all, turn, "off", searchResults);
  }

  // Changes one field of the current configuration and writes the whole back, so the other
  // settings survive.
  void setContextSize(int64_t size) {
    auto config = service->GetConfig();
    config.context_size = size;
    service->UpdateConfig(config);
  }

  // The conversation of the latest assemble call, kept so that a test can change it in the store
  // and build again.
  std::string conversationID;
};

// Media in the new turn is refused with an error, unlike images in stored history, which a model
// without vision simply does not get. The data "x" is no real file: the refusal depends on the
// type.
TEST_F(AssemblyTest, RefusesMediaTheModelCannotTake) {
  struct Case {
    std::string type;
    std::string error;
  } cases[] = {{"image", "当前模型不支持图片输入，请加载支持视觉的模型（如 llava 系列）"},
               {"audio", "当前模型不支持音频输入，请加载支持音频的模型（如 whisper 系列）"}};
  for (const auto& c : cases) {
    auto built = assemble({stored("user", "what is this")}, {"what is this", {{.Type = c.type, .Name = "f", .Data = "x"}}});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), c.error);
  }
}

TEST_F(AssemblyTest, HistoryIsCleanedOfBrokenStepsAndDoubleAnswers) {
  // No tool message answers c9, so this step is incomplete and must not reach the model.
  store::Message orphanCall = stored("assistant", "");
  orphanCall.ToolCalls = R"([{"index":0,"id":"c9","type":"function","function":{"name":"search","arguments":"{}"}}])";
  store::Message call = stored("assistant", "");
  call.ToolCalls = R"([{"index":0,"id":"c1","type":"function","function":{"name":"search","arguments":"{\"query\":\"q\"}"}}])";
  store::Message result = stored("tool", "hits");
  result.ToolCallID = "c1";
  // Ten messages go in. The answer before any question, the unanswered call c9 and "first", which
  // "second" directly follows, drop out; the seven left and the system prompt make the eight roles
  // below.
  auto built = assemble({stored("assistant", "a stray answer"), stored("user", "q1"), stored("assistant", "a1"),
                         orphanCall, stored("user", "q2"), call, result, stored("assistant", "first"),
                         stored("assistant", "second"), stored("user", "q3")});
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_FALSE(built->reduced);
  EXPECT_EQ(roles(built->messages), "system,user,assistant,user,call,tool,assistant,user");
  EXPECT_EQ(built->messages[6].ContentString(), "second");
  EXPECT_EQ(built->messages[4].tool_calls.at(0).function.arguments, "{\"query\":\"q\"}");
  EXPECT_EQ(built->messages[5].tool_call_id, "c1");
}

TEST_F(AssemblyTest, StoredImagesBecomePartsOnlyForAVisionModel) {
  store::Message withImages = stored("user", "");
  withImages.Images = json_text::write(Json::array({kPixel, kPixel}));
  // Two images come to about 7000 tokens, nearly all of the 7373 that the default context leaves,
  // so the larger size keeps the budget from deciding this test.
  setContextSize(32768);  // an image is estimated at 3500 tokens
  for (bool vision : {true, false}) {
    llm::ModelCapabilities caps;
    caps.text_input = true;
    caps.image_input = vision;
    service->SetModelCapabilities(caps);
    auto built = assemble({withImages, stored("assistant", "a cat"), stored("user", "and now?")});
    ASSERT_TRUE(built);
    // Index 0 is the system prompt, so 1 is the message with the images.
    const auto& first = built->messages.at(1);
    if (vision) {
      // std::get throws when the content holds the other alternative, so this also checks that the
      // message was built from parts.
      const auto& parts = std::get<std::vector<llm::ContentPart>>(first.content);
      ASSERT_EQ(parts.size(), 3u);
      // The stored text is empty; a default request to describe the picture takes its place, with
      // vision or without. The two images follow it, which makes three parts.
      EXPECT_EQ(parts[0].text, "请描述这张图片");
      EXPECT_EQ(parts[2].image_url->url, kPixel);
    } else {
      EXPECT_EQ(std::get<std::string>(first.content), "请描述这张图片");
    }
  }
}

TEST_F(AssemblyTest, PreGatheredResultsCloseTheListAsASearchRound) {
  // The question contains quotation marks on purpose: put into the arguments unescaped, they would
  // break the JSON that is parsed below.
  auto built = assemble({stored("user", "北京今天天气 \"晴\"")}, {}, "<results/>");
  ASSERT_TRUE(built);
  EXPECT_EQ(roles(built->messages), "system,user,call,tool");
  const auto& call = built->messages[2].tool_calls.at(0);
  EXPECT_EQ(call.id, "search_pre");
  EXPECT_EQ(call.function.name, "search");
  EXPECT_EQ(nlohmann::json::parse(call.function.arguments)["query"], "北京今天天气 \"晴\"");
  // The result must carry the id of the call it answers, or the pair would be a broken step.
  EXPECT_EQ(built->messages[3].tool_call_id, "search_pre");
  EXPECT_EQ(built->messages[3].ContentString(),
            "<results/>\n请仅基于以上信息回答用户的问题，无法确认时明确说明，不要使用[1][2]等编号引用格式。");
}

TEST_F(AssemblyTest, QuestionTooLongForTheContextTakesTheReducedPath) {
  setContextSize(2048);  // budget 1536
  // 4608 letters, three for each token of the budget, so the question alone is too much for it.
  std::string longQuestion(1536 * 3, 'w');
  auto first = assemble({stored("user", "old"), stored("assistant", "old answer"), stored("user", longQuestion)}, {},
                        "<results/>");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->reduced);
  EXPECT_EQ(roles(first->messages), "system,user");  // no search round on this path

  // The second request is built directly, since assemble would open a new conversation that has no
  // summary.
  ASSERT_TRUE(store::UpdateConversationSummary(*db_, conversationID, "they talked about w", key));
  auto all = store::GetMessagesByConversation(*db_, conversationID, key);
  auto second = service->buildLLMMessages(service->turnSnapshot(), conversationID, *all, {longQuestion, {}}, "off", "");
  ASSERT_TRUE(second);
  // The summary fits beside the question only when the question does; here it would not.
  EXPECT_TRUE(second->reduced);
  // The question is sent whole on this path, not shortened to fit.
  EXPECT_EQ(second->messages.back().ContentString(), longQuestion);
}

TEST_F(AssemblyTest, OlderHistoryBeyondTheBudgetIsLeftOut) {
  std::vector<store::Message> messages;  // about 10,000 tokens for a budget of 7373
  // Twenty messages of 500 punctuation marks, estimated at about one token a mark: 10,000 tokens.
  for (int i = 0; i < 10; ++i) {
    messages.push_back(stored("user", std::string(500, '?')));
    messages.push_back(stored("assistant", std::string(500, '.')));
  }
  messages.push_back(stored("user", "latest"));
  auto built = assemble(messages);
  ASSERT_TRUE(built);
  EXPECT_FALSE(built->reduced);
  // Compression keeps the system prompt and the newest six of what fitted.
  EXPECT_EQ(roles(built->messages), "system,user,assistant,user,assistant,user");
  EXPECT_EQ(built->messages.back().ContentString(), "latest");
}

TEST_F(AssemblyTest, KnowledgeBaseReferencesFollowTheSystemPrompt) {
  // The two vectors are at right angles, so a question that points along one has no similarity to
  // the other. Just the hamster chunk should be found.
  useKnowledgeBase(
      {{.ID = "pets_3", .Vector = {1, 0}, .Text = "hamsters sleep by day",
        .Metadata = {{"source", "pets.md"}, {"doc_id", "pets"}, {"chunk_idx", "3"}}},
       {.ID = "geo_0", .Vector = {0, 1}, .Text = "volcanoes erupt", .Metadata = {{"source", "geo.md"}}}});

  auto built = assemble({stored("user", "hamsters sleep when?")});
  ASSERT_TRUE(built);
  ASSERT_EQ(roles(built->messages), "system,system,user");
  EXPECT_NE(built->messages[1].ContentString().find("[1] (来源: pets.md)\nhamsters sleep by day"), std::string::npos);
  EXPECT_EQ(built->messages[1].ContentString().find("volcanoes"), std::string::npos);
  // What the answer will cite, in the block's order.
  ASSERT_EQ(built->knowledgeSources.size(), 1u);
  // These match the chunk's metadata, with the index "3" turned from text into a number.
  EXPECT_EQ(built->knowledgeSources[0].KnowledgeBase, "default");
  EXPECT_EQ(built->knowledgeSources[0].DocumentID, "pets");
  EXPECT_EQ(built->knowledgeSources[0].ChunkIndex, 3);
}

// With a model loaded, the engine's tokenizer counts the references and the new message: a
// reference block the engine counts beyond the context leaves the request on its reduced path,
// however small its estimate.
TEST_F(AssemblyTest, TheEnginesCountOfTheReferencesDecidesWhetherTheyFit) {
  // The tokenizer's answer counts however slowly a loaded test machine serves it.
  useTimings({.tokenizeDeadline = std::chrono::seconds(10)});
  useKnowledgeBase({{.ID = "c1", .Vector = {1, 0}, .Text = "hamsters sleep by day", .Metadata = {{"source", "pets.md"}}}});
  // The handler below captures this by reference, so each case can change the count without a new
  // server.
  int64_t referenceTokens = 0;
  quenlo::testing::LocalServer engine;
  engine.on_post("/tokenize", [&](const httplib::Request& request, httplib::Response& response) {
    const std::string text = Json::parse(request.body)["content"];
    // Text that contains the chunk is taken for the reference block and gets the count of the
    // case; other text, such as the question, counts 5.
    const int64_t count = text.find("hamsters sleep by day") != std::string::npos ? referenceTokens : 5;
    // The length of the list is the count; the value 7 of its elements means nothing.
    response.set_content(Json{{"tokens", std::vector<int64_t>(static_cast<size_t>(count), 7)}}.dump(), "application/json");
  });
  engine.start();
  service->UpdateClient(std::make_shared<llm::Client>(engine.url(), ""));
  service->SetDetectedModelName("m");

  const struct {
    int64_t referenceTokens;
    bool reduced;
  } cases[] = {{40, false}, {9000, true}};
  // 40 tokens fit easily, while 9000 exceed the 7373 of the default context, though the text is
  // the same few words both times.
  for (const auto& c : cases) {
    referenceTokens = c.referenceTokens;
    auto built = assemble({stored("user", "hamsters sleep when?")});
    ASSERT_TRUE(built);
    EXPECT_EQ(built->reduced, c.reduced) << c.referenceTokens << " tokens";
    // References left out are not cited.
    EXPECT_EQ(built->knowledgeSources.empty(), c.reduced) << c.referenceTokens << " tokens";
  }
}

TEST_F(AssemblyTest, DocumentsOfAnotherModelAreReferencedByKeywordOnly) {
  // Both chunks point where every "h" question points; only "new" was embedded by the model in force.
  auto vectors = knowledgeBaseOf(
      {{.ID = "old_000000", .Vector = {1, 0}, .Text = "hamsters nap at noon", .Metadata = {{"source", "old.md"}}},
       {.ID = "new_000000", .Vector = {1, 0}, .Text = "hedgehogs roll up", .Metadata = {{"source", "new.md"}}}});
  // Opened on the vector store's own database, so documents and chunks lie together. The chunk ids
  // begin with the ids of the documents put here.
  auto documents = std::make_shared<rag::DocumentStore>(vectors->DB());
  ASSERT_TRUE(documents->Put({.ID = "old", .Collection = "default", .EmbeddingModel = "m1"}));
  ASSERT_TRUE(documents->Put({.ID = "new", .Collection = "default", .EmbeddingModel = "m2"}));
  auto embedder = std::make_shared<LetterEmbedder>();
  // This makes m2 the model in force, so "old", recorded under m1, is the document whose vector
  // must not be compared.
  embedder->model = "m2";
  service->SetRAG({.vectorStore = vectors,
                   .docStore = documents,
                   .embedder = embedder,
                   .staleDocuments = std::make_shared<rag::StaleDocuments>(documents),
                   .collection = "default",
                   .enabled = true});
  quenlo::testing::LogCapture logs;

  auto references = [&](const std::string& question) {
    auto built = assemble({stored("user", question)});
    EXPECT_TRUE(built);
    // Without references the list is just the system prompt and the question, and index 1 would be
    // the question, whose own words could satisfy the searches below. Hence more than two messages
    // are required.
    return built && built->messages.size() > 2 ? built->messages[1].ContentString() : std::string();
  };
  // Both chunks have the same vector, so by vector alone the hamster text would come up as well.
  // The question shares no word with it, so keywords do not bring it in either.
  const std::string byVector = references("how do hedgehogs behave");
  EXPECT_NE(byVector.find("hedgehogs roll up"), std::string::npos);
  EXPECT_EQ(byVector.find("hamsters"), std::string::npos);
  EXPECT_NE(references("hamsters nap?").find("hamsters nap at noon"), std::string::npos);
  // Two questions were asked, yet the notice appears once: it is not repeated for each request.
  EXPECT_EQ(logs.count("[rag] documents embedded by another model are searched by keyword only"), 1u);
}

}  // namespace
}  // namespace quenlo::chat::testing
