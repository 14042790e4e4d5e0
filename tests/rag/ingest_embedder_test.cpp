// The engine-backed embedder: the model it names, the check that a configured model is one the
// engine knows, vectors in input order, and inputs longer than the engine's micro-batch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "common/utf8.h"
#include "llm/client.h"
#include "rag/embedder.h"
#include "rag/embedder_split.h"
#include "support/local_server.h"

namespace quenlo::rag {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// Words a text holds, as the engine's stand-in tokenizer would roughly count them.
size_t word_count(const std::string& text) {
  // Counts the steps from blank to non-blank, so runs of blanks and blanks at either end add
  // nothing: " two  words " gives 2. Only the space and the line feed count as blanks.
  size_t words = 0;
  bool in_word = false;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n';
    words += !blank && !in_word;
    in_word = !blank;
  }
  return words;
}

// An engine that lists two models, answers embeddings with [words, index, 1] in reverse order,
// and refuses inputs of more than `max_words` words the way llama-server does.
class FakeEngine {
 public:
  // The handlers are registered before the server starts, and the client is made afterwards from
  // the running server's URL. The embeddings handler captures this, so the object has to stay
  // where it was built.
  explicit FakeEngine(size_t max_words = 1000) : max_words_(max_words) {
    server_.on_get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"object":"list","data":[{"id":"chat","status":{"value":"loaded"}},)"
                      R"({"id":"nomic-embed","status":{"value":"loaded"}}]})",
                      "application/json");
    });
    server_.on_post("/v1/embeddings", [this](const httplib::Request& req, httplib::Response& res) {
      const Json body = Json::parse(req.body);
      Json data = Json::array();
      const auto& input = body["input"];
      for (size_t i = 0; i < input.size(); ++i) {
        const size_t words = word_count(input[i].get<std::string>());
        // One oversized input refuses the whole request, including the inputs that would fit, so
        // the caller gets no partial vectors and has to send the good ones again.
        if (words > max_words_) {
          res.status = 500;
          // The wording matters: the embedder recognises this refusal by its message, with the
          // token count and the batch size as the two numbers.
          res.set_content(Json{{"error", {{"code", 500},
                                          {"message", fmt::format("input ({} tokens) is too large to process. increase "
                                                                  "the physical batch size (current batch size: {})",
                                                                  words, max_words_)},
                                          {"type", "server_error"}}}}.dump(),
                          "application/json");
          return;
        }
        // Inserting at the front sends the vectors back in reverse, so a client that ignored
        // "index" would hand them to the wrong texts. The first component tells how many words the
        // input had, the second its place in the request.
        data.insert(data.begin(), Json{{"embedding", {static_cast<double>(words), static_cast<double>(i), 1.0}},
                                       {"index", i},
                                       {"object", "embedding"}});
      }
      res.set_content(Json{{"object", "list"}, {"model", "x"}, {"data", data}}.dump(), "application/json");
    });
    server_.start();
    client_ = std::make_shared<llm::Client>(server_.url(), "");
  }

  std::shared_ptr<const llm::Client> client() const { return client_; }
  std::vector<testing::RecordedRequest> requests() const { return server_.requests(); }
  // Leaves out the model listings, so that tests can count and index the embedding requests alone.
  std::vector<Json> embedding_bodies() const {
    std::vector<Json> bodies;
    for (const auto& request : server_.requests()) {
      if (request.path == "/v1/embeddings") bodies.push_back(Json::parse(request.body));
    }
    return bodies;
  }

 private:
  // Declared before the server and therefore destroyed after it, since the server's handler reads
  // it.
  size_t max_words_;
  testing::LocalServer server_;
  std::shared_ptr<llm::Client> client_;
};

// Follows the choice of model through four requests. With neither a configured model nor a current
// one the field is left out, the callback's answer is used next, and a model set explicitly wins
// over the callback, which stays installed.
TEST(ClientEmbedder, NamesTheConfiguredModelOrElseTheCurrentOne) {
  FakeEngine engine;
  ClientEmbedder embedder(engine.client(), "");
  const std::vector<std::string> texts = {"one", "two words", "three more words"};
  auto vectors = embedder.Embed(Context::background(), texts);
  ASSERT_TRUE(vectors) << vectors.error().message();
  ASSERT_EQ(vectors->size(), 3u);
  EXPECT_THAT((*vectors)[0], ElementsAre(1, 0, 1));  // in input order, though sent reversed
  EXPECT_THAT((*vectors)[2], ElementsAre(3, 2, 1));

  embedder.SetCurrentModelFn([] { return std::string("chat"); });
  EXPECT_EQ(embedder.ModelName(), "chat");
  ASSERT_TRUE(embedder.Embed(Context::background(), texts));
  embedder.SetModel("nomic-embed");
  EXPECT_EQ(embedder.GetModel(), "nomic-embed");
  ASSERT_TRUE(embedder.Embed(Context::background(), texts));
  ASSERT_TRUE(embedder.Embed(Context::background(), texts));

  const auto bodies = engine.embedding_bodies();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_FALSE(bodies[0].contains("model"));
  EXPECT_EQ(bodies[1]["model"], "chat");
  EXPECT_EQ(bodies[2]["model"], "nomic-embed");
  size_t listings = 0;
  for (const auto& request : engine.requests()) listings += request.path == "/v1/models";
  EXPECT_EQ(listings, 1u);  // the configured model is checked once
}

TEST(ClientEmbedder, RefusesAModelTheEngineDoesNotKnowBeforeSendingText) {
  FakeEngine engine;
  ClientEmbedder embedder(engine.client(), "bge-large-zh-v1.5");
  const std::vector<std::string> texts = {"secret text"};
  auto vectors = embedder.Embed(Context::background(), texts);
  ASSERT_FALSE(vectors);
  EXPECT_THAT(vectors.error().message(),
              HasSubstr(R"(embedding model "bge-large-zh-v1.5" is not a model of the engine)"));
  // The check runs before any embedding request, so no document text reaches an engine that could
  // not embed it.
  EXPECT_TRUE(engine.embedding_bodies().empty());

  ClientEmbedder without_client(nullptr, "");
  auto none = without_client.Embed(Context::background(), texts);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "rag: embedder client is nil");
}

// A dedicated model still loading when the first upload comes (just after start): the engine
// refuses the request until it runs, and the embedder waits for it instead of failing the upload.
TEST(ClientEmbedder, WaitsForAConfiguredModelThatIsStillLoading) {
  testing::LocalServer engine;
  std::atomic<int> listings = 0;
  std::atomic<bool> loaded = false;
  engine.on_get("/v1/models", [&](const httplib::Request&, httplib::Response& res) {
    // The first two listings answer "loading"; the third raises the count to 3 and flips the flag,
    // which then stays set without counting further. Both variables are atomic because the
    // handlers run on the server's threads.
    loaded = loaded || ++listings > 2;
    res.set_content(fmt::format(R"({{"data":[{{"id":"nomic-embed","status":{{"value":"{}"}}}}]}})",
                                loaded ? "loaded" : "loading"),
                    "application/json");
  });
  engine.on_post("/v1/embeddings", [&](const httplib::Request&, httplib::Response& res) {
    // Until the listing has reported the model as loaded, embeddings are refused. An embedder that
    // sent its text without polling the listing, or that gave up at the first 503, would fail the
    // upload.
    if (!loaded) {
      res.status = 503;
      res.set_content(R"({"error":{"code":503,"message":"Loading model"}})", "application/json");
      return;
    }
    res.set_content(R"({"data":[{"embedding":[1,2],"index":0}]})", "application/json");
  });
  engine.start();
  ClientEmbedder embedder(std::make_shared<llm::Client>(engine.url(), ""), "nomic-embed");
  const std::vector<std::string> texts = {"text"};
  auto vectors = embedder.Embed(Context::background(), texts);
  ASSERT_TRUE(vectors) << vectors.error().message();
  EXPECT_THAT((*vectors)[0], ElementsAre(1, 2));
}

// The long text has 30 words against a limit of 8, so it needs at least four pieces. The two short
// texts share its first, refused request and must still come back as vectors of their own, in
// their original places.
TEST(ClientEmbedder, CutsInputsTheEngineRefusesAsTooLarge) {
  FakeEngine engine(/*max_words=*/8);
  ClientEmbedder embedder(engine.client(), "");
  std::string long_text;
  for (int i = 0; i < 30; ++i) long_text += "word" + std::to_string(i) + " ";
  const std::vector<std::string> texts = {"short one", long_text, "another short"};
  auto vectors = embedder.Embed(Context::background(), texts);
  ASSERT_TRUE(vectors) << vectors.error().message();
  ASSERT_EQ(vectors->size(), 3u);
  EXPECT_THAT((*vectors)[0], ElementsAre(2, 0, 1));
  // The middle component is 0 although this was the third text: the accepted vector came from a
  // request in which it stood first, not from the refused batch, where its index was 2.
  EXPECT_THAT((*vectors)[2], ElementsAre(2, 0, 1));
  double norm = 0;
  for (double value : (*vectors)[1]) norm += value * value;
  // Only the text that was cut gets a combined vector, scaled to length 1. The short ones keep the
  // engine's raw values.
  EXPECT_NEAR(norm, 1.0, 1e-9);
  const auto bodies = engine.embedding_bodies();
  EXPECT_EQ(bodies.front()["input"].size(), 3u);  // the whole batch first
  size_t words_embedded = 0;
  for (const auto& body : bodies) {
    // A request whose inputs all fit got its vectors; the others were refused and cut again.
    bool fits = true;
    for (const auto& input : body["input"]) fits = fits && word_count(input.get<std::string>()) <= 8;
    if (!fits) continue;
    for (const auto& input : body["input"]) words_embedded += word_count(input.get<std::string>());
  }
  // A sum above 34 would mean that something was embedded twice, a sum below it that a piece was
  // lost.
  EXPECT_EQ(words_embedded, 2u + 30u + 2u);  // every word of the long text reached a vector once
}

// With a limit of 0 even a single word is refused, and "x" cannot be cut any further. The embedder
// has to end with an error instead of retrying for ever, and the error keeps its kind so that
// callers can recognise the cause.
TEST(ClientEmbedder, GivesUpOnAWordLongerThanTheMicroBatch) {
  FakeEngine engine(/*max_words=*/0);
  ClientEmbedder embedder(engine.client(), "");
  const std::vector<std::string> texts = {"x"};
  auto vectors = embedder.Embed(Context::background(), texts);
  ASSERT_FALSE(vectors);
  EXPECT_THAT(vectors.error().message(), ::testing::StartsWith("rag: embedding API call failed: "));
  EXPECT_TRUE(vectors.error().is(kInputTooLarge));
}

TEST(EmbedderSplit, ReadsTheEnginesRefusal) {
  // The raw strings need the x delimiter because the message itself contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  auto refusal = ParseTooLargeInput(
      R"x(unexpected status code 500: {"error":{"code":500,"message":"input (812 tokens) is too large to )x"
      R"x(process. increase the physical batch size (current batch size: 512)","type":"server_error"}})x");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->tokens, 812);
  EXPECT_EQ(refusal->batch_size, 512);
  // The status is the same 500, so only the wording separates a refusal worth cutting for from a
  // real failure.
  EXPECT_FALSE(ParseTooLargeInput("unexpected status code 500: model crashed"));
}

TEST(EmbedderSplit, CutsAtBlanksAndNeverInsideACharacter) {
  // The blank at the cut stays with the left part, so the parts joined together give back the
  // original text.
  EXPECT_THAT(SplitForEmbedding("alpha beta gamma delta", 2), ElementsAre("alpha beta ", "gamma delta"));
  const std::string chinese = "知识库文档检索增强生成";
  std::string joined;
  // Without blanks the cut goes by length. These 11 characters take 3 bytes each, 33 in all, and a
  // quarter of that is 8.25 bytes, which would fall inside a character if the cut were not moved
  // to a boundary.
  for (auto part : SplitForEmbedding(chinese, 4)) {
    EXPECT_TRUE(utf8::is_valid(part)) << part;
    joined += part;
  }
  EXPECT_EQ(joined, chinese);
  // A text too short for the wanted number of parts gives fewer parts, not empty ones.
  EXPECT_THAT(SplitForEmbedding("x", 3), ElementsAre("x"));
}

TEST(EmbedderSplit, CombinesPiecesByLengthIntoAUnitVector) {
  // The lengths 3 and 1 act as weights: the sum is (3, 1), its length is the root of 10, and
  // dividing gives about (0.949, 0.316). The longer piece pulls the result towards itself.
  const auto combined = CombinePieceVectors({{1, 0}, {0, 1}}, std::vector<size_t>{3, 1});
  EXPECT_NEAR(combined[0], 3 / std::sqrt(10.0), 1e-12);
  EXPECT_NEAR(combined[1], 1 / std::sqrt(10.0), 1e-12);
}

}  // namespace
}  // namespace quenlo::rag
