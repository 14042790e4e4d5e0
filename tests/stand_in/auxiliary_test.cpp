// The smaller endpoints: tokenize, apply-template, props, slots with save and restore, LoRA
// adapters, embeddings and rerank.
#include "engine_test_support.h"

#include <gmock/gmock.h>

#include <cmath>

namespace quenlo::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Each test gets a freshly started engine that serves "chat", "thinker" and "ranker" behind one
// router, so slots and adapters carry nothing over from another test.
class StandInAuxiliary : public ::testing::Test {
 protected:
  void SetUp() override {
    StandInOptions options = two_model_options();
    // The tests depend on these flags: "--embedding" opens the embeddings endpoint, "-ub 32" sets
    // the batch limit that one test exceeds, and the last flag leaves the adapter loaded at scale
    // 0.
    options.flags = {"--embedding", "--pooling", "mean", "-ub", "32", "--lora", "style.gguf",
                     "--lora-init-without-apply"};
    // The ranker shares the chat model's file and differs only in its reranking switch, so the
    // rerank test compares configuration and not models.
    options.preset += "\n[ranker]\nmodel = {models_dir}/Chat-Q4_K_M.gguf\nreranking = 1\n";
    engine_ = start_engine(options);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can dereference
    // engine_ without checking it.
    ASSERT_TRUE(engine_);
  }

  // The text goes out as a list of one, so its vector is the first entry of "data".
  std::vector<float> embed(const std::string& text) {
    const HttpAnswer answer = post_json(*engine_, "/v1/embeddings", {{"model", "chat"}, {"input", Json::array({text})}});
    return answer.body["data"][0]["embedding"].get<std::vector<float>>();
  }

  std::unique_ptr<StandInProcess> engine_;
};

// The plain dot product equals the cosine only because the vectors have length 1, which the
// embedding test checks. Both vectors must have the same size, as the loop follows the first.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0;
  for (size_t i = 0; i < a.size(); ++i) dot += static_cast<double>(a[i]) * b[i];
  return dot;
}

// A word takes its leading blank with it, but the blank before "<|im_start|>" becomes a token of
// its own because the special token is never merged with text. Without "with_pieces" the reply is
// a bare list of ids, which must match the ids sent along with the pieces.
TEST_F(StandInAuxiliary, TokenizeKeepsSpecialTokensWholeAndIdsStable) {
  const Json body = {{"model", "chat"}, {"content", "Hello world <|im_start|>"}, {"with_pieces", true}};
  const Json tokens = post_json(*engine_, "/tokenize", body).body["tokens"];
  std::vector<std::string> pieces;
  for (const auto& token : tokens) pieces.push_back(token["piece"]);
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hello", " world", " ", "<|im_start|>"}));
  EXPECT_EQ(tokens[3]["id"], 50257);
  const Json ids = post_json(*engine_, "/tokenize", {{"model", "chat"}, {"content", "Hello world <|im_start|>"}}).body["tokens"];
  EXPECT_EQ(ids[0], tokens[0]["id"]);
  EXPECT_EQ(post_json(*engine_, "/tokenize", {{"content", "x"}}).status, 400) << "the router needs a model";
}

// The prompt ends with an opened assistant turn for the model to continue. For the thinking model
// the template also opens "<think>", so its output begins inside the reasoning.
TEST_F(StandInAuxiliary, ApplyTemplateRendersChatMlAndOpensThinking) {
  const Json messages = Json::array({{{"role", "system"}, {"content", "sys"}}, {{"role", "user"}, {"content", "hi"}}});
  EXPECT_EQ(post_json(*engine_, "/apply-template", {{"model", "chat"}, {"messages", messages}}).body["prompt"],
            "<|im_start|>system\nsys<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n");
  EXPECT_THAT(post_json(*engine_, "/apply-template", {{"model", "thinker"}, {"messages", messages}}).body["prompt"].get<std::string>(),
              EndsWith("<|im_start|>assistant\n<think>\n"));
}

// Without a model in the query the router describes itself; with one, the answer comes from that
// model's settings.
TEST_F(StandInAuxiliary, PropsOfTheRouterAndOfAModel) {
  const Json router = get_json(*engine_, "/props").body;
  EXPECT_EQ(router["role"], "router");
  EXPECT_EQ(router["model_path"], "none");
  const Json chat = get_json(*engine_, "/props?model=chat").body;
  EXPECT_EQ(chat["chat_template_caps"]["supports_tool_calls"], true);
  EXPECT_EQ(chat["modalities"], Json({{"vision", false}, {"video", false}, {"audio", false}}));
  EXPECT_EQ(chat["default_generation_settings"]["n_ctx"], 2048);
  EXPECT_FALSE(chat.contains("chat_template_tool_use")) << "sent only for a separate tool-use template";
}

// Slots belong to a model, so asking without one is an error. The chat request has to come first:
// it gives slot 0 the counts read below, while slot 1 stays unused.
TEST_F(StandInAuxiliary, SlotsShowTheLastTaskInTheRealKeys) {
  EXPECT_EQ(get_json(*engine_, "/slots").body["error"]["message"], "model name is missing from the request");
  post_json(*engine_, "/v1/chat/completions", user_message("chat", "hi"));
  const Json slots = get_json(*engine_, "/slots?model=chat").body;
  ASSERT_EQ(slots.size(), 4u);
  EXPECT_EQ(slots[0]["is_processing"], false);
  EXPECT_GT(slots[0]["n_prompt_tokens"].get<int>(), 0);
  EXPECT_GT(slots[0]["next_token"][0]["n_decoded"].get<int>(), 0);
  EXPECT_FALSE(slots[1].contains("id_task")) << "an unused slot has no task";
}

// This engine was started without a save folder, so the action is known but refused with 501.
// Naming the action in the path instead of the query matches no route and gives 404.
TEST_F(StandInAuxiliary, SlotActionsNeedASlotSavePath) {
  const HttpAnswer refused = post_json(*engine_, "/slots/0?action=save", {{"filename", "a.bin"}, {"model", "chat"}});
  EXPECT_EQ(refused.status, 501);
  EXPECT_EQ(post_json(*engine_, "/slots/0/save?model=chat", {{"filename", "a.bin"}}).status, 404);
}

TEST(StandInSlotFiles, SaveThenRestoreThroughTheActionQueryWithTheModelInTheBody) {
  // The first engine serves only to lend its work folder as the save folder. It stays in scope
  // until the test ends, as the second engine reads and writes there.
  auto probe = start_engine(two_model_options());
  ASSERT_TRUE(probe);
  StandInOptions options = two_model_options();
  options.flags = {"--slot-save-path", probe->work_dir().string()};
  auto engine = start_engine(options);
  ASSERT_TRUE(engine);
  // A slot has something to save only after a request has filled it.
  post_json(*engine, "/v1/chat/completions", user_message("chat", "remember this"));

  auto slot_file = [](const std::string& name) { return Json{{"filename", name}, {"model", "chat"}}; };
  const HttpAnswer saved = post_json(*engine, "/slots/0?action=save", slot_file("chat.bin"));
  ASSERT_EQ(saved.status, 200) << saved.text;
  EXPECT_GT(saved.body["n_saved"].get<int>(), 0);
  // Restoring has to report as many tokens as were saved; a missing file, or a name that leads out
  // of the save folder, is answered with 400.
  const HttpAnswer restored = post_json(*engine, "/slots/0?action=restore", slot_file("chat.bin"));
  EXPECT_EQ(restored.body["n_restored"], saved.body["n_saved"]);
  EXPECT_EQ(post_json(*engine, "/slots/0?action=restore", slot_file("missing.bin")).status, 400);
  EXPECT_EQ(post_json(*engine, "/slots/0?action=save", slot_file("../x.bin")).status, 400);
  const HttpAnswer query_only = post_json(*engine, "/slots/0?action=save&model=chat", {{"filename", "chat.bin"}});
  EXPECT_EQ(query_only.body["error"]["message"], "model name is missing from the request") << "a POST names its model in the body";
}

// The adapter is listed at scale 0.0 because it was loaded without being applied. A request may
// set its own scale for adapter 0, but id 7 isn't loaded and is rejected.
TEST_F(StandInAuxiliary, LoraAdaptersAreReadPerModelAndScaledPerRequest) {
  EXPECT_EQ(get_json(*engine_, "/lora-adapters?model=chat").body,
            Json::array({{{"id", 0}, {"path", "style.gguf"}, {"scale", 0.0}}}));
  Json body = user_message("chat", "hi");
  body["lora"] = Json::array({{{"id", 0}, {"scale", 0.5}}});
  EXPECT_EQ(post_json(*engine_, "/v1/chat/completions", body).status, 200);
  body["lora"] = Json::array({{{"id", 7}, {"scale", 0.5}}});
  EXPECT_EQ(post_json(*engine_, "/v1/chat/completions", body).status, 400);
}

// The two texts about cats share words such as "mice" and "garden", the tax text shares none with
// them. The margin of 0.2 demands a clear gap and not just a lucky order.
TEST_F(StandInAuxiliary, EmbeddingsAreDeterministicUnitVectorsThatKeepTopicsTogether) {
  const auto cats = embed("cats purr and chase mice in the garden");
  const auto kittens = embed("a kitten chases mice around the garden");
  const auto tax = embed("quarterly tax return filing deadline");
  double norm = 0;
  for (float value : cats) norm += static_cast<double>(value) * value;
  EXPECT_NEAR(norm, 1.0, 1e-4);
  // The same text must give bit-for-bit the same floats, so no tolerance is allowed here.
  EXPECT_EQ(cats, embed("cats purr and chase mice in the garden"));
  EXPECT_GT(cosine(cats, kittens), cosine(cats, tax) + 0.2);
}

TEST_F(StandInAuxiliary, EmbeddingInputsMustFitTheMicroBatch) {
  // One word plus 39 more makes 40 tokens against a batch size of 32. The short first input would
  // fit, yet the whole request fails because of the second.
  std::string long_text = "word";
  for (int i = 1; i < 40; ++i) long_text += " word";
  const HttpAnswer answer = post_json(*engine_, "/v1/embeddings", {{"model", "chat"}, {"input", Json::array({"ok", long_text})}});
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body["error"]["message"],
            "input (40 tokens) is too large to process. increase the physical batch size (current batch size: 32)");
}

// The default options lack the embedding flag, so the endpoint exists but answers 501.
TEST(StandInEmbeddingMode, EmbeddingsNeedTheEmbeddingFlag) {
  auto engine = start_engine(two_model_options());
  ASSERT_TRUE(engine);
  EXPECT_EQ(post_json(*engine, "/v1/embeddings", {{"model", "chat"}, {"input", "x"}}).status, 501);
}

// Document 1 shares three words with the query, document 2 only "rust" and document 0 none, so
// "top_n" 2 cuts off the cake recipe. The index in each result is the position in the request, not
// the rank.
TEST_F(StandInAuxiliary, RerankOrdersByWordOverlapOnlyOnARerankingModel) {
  const Json body = {{"query", "rust memory safety"},
                     {"documents", Json::array({"a cake recipe", "memory safety in rust", "rust on old cars"})},
                     {"top_n", 2}};
  Json on_chat = body;
  on_chat["model"] = "chat";
  EXPECT_EQ(post_json(*engine_, "/v1/rerank", on_chat).status, 501);
  Json on_ranker = body;
  on_ranker["model"] = "ranker";
  const Json results = post_json(*engine_, "/v1/rerank", on_ranker).body["results"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["index"], 1);
  EXPECT_EQ(results[1]["index"], 2);
  EXPECT_GT(results[0]["relevance_score"].get<double>(), results[1]["relevance_score"].get<double>());
}

}  // namespace
}  // namespace quenlo::testing
