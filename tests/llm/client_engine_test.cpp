// The client against the stand-in engine: a whole streamed turn, the load wait, a failed load,
// embeddings and rerank — the same exchanges the program has with a real llama-server.
#include <gtest/gtest.h>

#include "llm/client.h"
#include "stand_in_process.h"

namespace quenlo::llm {
namespace {

using namespace std::chrono_literals;
using testing::StandInOptions;
using testing::StandInProcess;

// Pauses of 5 ms between polls keep the waits short, so the tests notice a finished or failed load
// almost at once.
const WaitOptions kFastWait{.timing = {.poll_timeout = 2000ms, .not_ready_pause = 5ms, .ready_pause = 5ms}};

// Each test gets an engine process of its own, so models loaded by one test cannot influence
// another.
class ClientAgainstEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    StandInOptions options;
    options.flags = {"--no-models-autoload", "--models-max", "1", "--embedding", "--pooling", "mean",
                     "-ub", "512"};
    options.models = {{"Chat-Q4_K_M.gguf", {.chat_template = std::string(testing::kToolChatTemplate)}},
                      {"Thinker-F16.gguf", {.chat_template = std::string(testing::kThinkingChatTemplate)}}};
    // The section names are the model names the tests ask for. "broken" names a file that
    // options.models does not provide, so it is known to the engine but cannot load; "ranker" uses
    // the same file as "chat" with reranking switched on.
    options.preset =
        "[*]\nctx-size = 2048\n\n"
        "[chat]\nmodel = {models_dir}/Chat-Q4_K_M.gguf\n\n"
        "[thinker]\nmodel = {models_dir}/Thinker-F16.gguf\n\n"
        "[broken]\nmodel = {models_dir}/missing.gguf\n\n"
        "[ranker]\nmodel = {models_dir}/Chat-Q4_K_M.gguf\nreranking = 1\n";
    options.env = {{"STAND_IN_LOAD_SECONDS", "0.05"}, {"STAND_IN_PIECE_MS", "1"}};
    auto started = StandInProcess::start(options);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with client_ still
    // empty.
    ASSERT_TRUE(started) << started.error();
    engine_ = std::move(*started);
    client_.emplace(engine_->base_url(), "");
  }

  // LoadModel only starts the load; its success says nothing about the outcome, which
  // WaitForModelLoaded finds out by polling for up to 10 seconds. The model becomes the current
  // one after that.
  void load(const std::string& name) {
    ASSERT_TRUE(client_->LoadModel(Context::background(), name));
    ASSERT_TRUE(client_->WaitForModelLoaded(Context::background(), name, 10s, kFastWait));
    client_->SetCurrentModel(name);
  }

  std::unique_ptr<StandInProcess> engine_;
  std::optional<Client> client_;
};

TEST_F(ClientAgainstEngine, StreamedTurnDeliversReasoningThenContentThenUsage) {
  load("thinker");
  ChatCompletionRequest request{.model = "thinker", .messages = {NewTextMessage("user", "你好，介绍一下自己")}};
  std::string reasoning, content;
  std::optional<SSEUsage> usage;
  std::string finish;
  auto done = client_->StreamChat(Context::background(), request, [&](const SSEChunk& chunk) {
    // Usage is read apart from the choices, since a chunk can carry it with an empty choices list.
    if (chunk.usage) usage = chunk.usage;
    for (const auto& choice : chunk.choices) {
      // Checked before this delta is added: once any content has been collected, a later piece of
      // reasoning fails the test.
      EXPECT_TRUE(content.empty() || choice.delta.reasoning_content.empty()) << "reasoning comes first";
      reasoning += choice.delta.reasoning_content;
      content += choice.delta.ContentString();
      if (choice.finish_reason) finish = *choice.finish_reason;
    }
    // An empty Status means success and lets the stream go on.
    return Status{};
  });
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_FALSE(reasoning.empty());
  EXPECT_FALSE(content.empty());
  EXPECT_EQ(finish, "stop");
  ASSERT_TRUE(usage);
  EXPECT_GT(usage->prompt_tokens, 0);
}

// The test request leads to a single call, so its fragments are joined in order of arrival without
// telling calls apart.
TEST_F(ClientAgainstEngine, ToolCallArrivesInFragmentsThatJoinToValidArguments) {
  load("chat");
  ChatCompletionRequest request{.model = "chat", .messages = {NewTextMessage("user", "search the latest news")}};
  request.tools = {{.function = {.name = "search",
                                 .description = "web search",
                                 .parameters = Json::parse(R"({"type":"object","properties":{"query":{"type":"string"}},"required":["query"]})")}}};
  std::string id, name, arguments, finish;
  int fragments = 0;
  auto done = client_->StreamChat(Context::background(), request, [&](const SSEChunk& chunk) {
    for (const auto& choice : chunk.choices) {
      for (const auto& call : choice.delta.tool_calls) {
        ++fragments;
        // The id is kept from a fragment that has one, so later fragments with an empty id do not
        // erase it. Name and arguments are appended, because a fragment may hold only part of
        // them.
        if (!call.id.empty()) id = call.id;
        name += call.function.name;
        arguments += call.function.arguments;
      }
      if (choice.finish_reason) finish = *choice.finish_reason;
    }
    return Status{};
  });
  ASSERT_TRUE(done) << done.error().message();
  // More than one fragment is required, otherwise the joining would not be tested. The arguments
  // are parsed only now, as a single piece need not be valid JSON.
  EXPECT_GT(fragments, 1);
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(name, "search");
  EXPECT_EQ(Json::parse(arguments)["query"], "search the latest news");
  EXPECT_EQ(finish, "tool_calls");
}

TEST_F(ClientAgainstEngine, ContextOverflowComesBackWithTheEnginesBody) {
  load("chat");
  ChatCompletionRequest request{.model = "chat"};
  std::string many_words;
  // 3000 words take at least 3000 tokens if each needs one, well past the context size of 2048 set
  // in the preset.
  for (int i = 0; i < 3000; ++i) many_words += " word";
  request.messages = {NewTextMessage("user", many_words)};
  // The refusal comes as a status 400 in place of a stream, so there are no chunks to handle and
  // the callback can be left empty.
  auto done = client_->StreamChat(Context::background(), request, {});
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message().starts_with("unexpected status code 400: ")) << done.error().message();
  EXPECT_NE(done.error().message().find("exceed_context_size_error"), std::string::npos);
}

// A model listed in the preset is accepted for loading even if its file is missing, so the failure
// shows up only in the wait, together with the exit code. A name the engine does not know is
// refused by LoadModel itself.
TEST_F(ClientAgainstEngine, FailedLoadEndsTheWaitWithTheExitCode) {
  ASSERT_TRUE(client_->LoadModel(Context::background(), "broken"));
  auto waited = client_->WaitForModelLoaded(Context::background(), "broken", 10s, kFastWait);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "model broken failed to load (exit_code=1)");

  auto again = client_->LoadModel(Context::background(), "no-such-model");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("load model returned status 404: ")) << again.error().message();
}

TEST_F(ClientAgainstEngine, EmbeddingsOfSimilarTextsAreCloserAndRerankOrdersByRelevance) {
  load("chat");
  auto response = client_->Embedding(Context::background(),
                                     {.model = "chat", .input = {"the cat sat on the mat", "a cat on a mat", "stock market report"}});
  ASSERT_TRUE(response) << response.error().message();
  ASSERT_EQ(response->data.size(), 3u);
  // The dot product serves as the measure of closeness. Texts 0 and 1 share "cat", "on" and "mat",
  // while text 2 has no word in common with text 0.
  auto dot = [&](int a, int b) {
    double sum = 0;
    for (size_t i = 0; i < response->data[a].embedding.size(); ++i) {
      sum += response->data[a].embedding[i] * response->data[b].embedding[i];
    }
    return sum;
  };
  EXPECT_GT(dot(0, 1), dot(0, 2));

  load("ranker");
  auto ranked = client_->Rerank(Context::background(), "cat mat", {"stock market report", "the cat sat on the mat"}, 2, "ranker");
  ASSERT_TRUE(ranked) << ranked.error().message();
  ASSERT_EQ(ranked->size(), 2u);
  // The index refers to the position in the documents passed in, not in the results: the best
  // match comes first in the list but was given second.
  EXPECT_EQ((*ranked)[0].index, 1);
}

}  // namespace
}  // namespace quenlo::llm
