// Knowledge bases against the real engine: a long document embedded and retrieved into an
// answer, with the chat model embedding, with a dedicated embedding model, and with a reranker.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include "real_engine_fixture.h"
#include "support/base64.h"
#include "support/gguf_writer.h"

namespace quenlo::app::testing {
namespace {

namespace fs = std::filesystem;

using ::testing::Gt;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr char kBase[] = "ledger";
constexpr char kQuestion[] = "When does the lighthouse keeper on Skerryvore log the weather?";

// About 12 KB of paragraphs on four topics; the question above names one of them.
std::string ledger() {
  static const char* const kTopics[] = {"The lighthouse keeper on Skerryvore logs the weather every morning at six.",
                                        "Copper kettles were polished with vinegar and salt in the old kitchens.",
                                        "The orchard grows Bramley apples that ripen late in October.",
                                        "Night trains to Inverness leave from platform nine every evening."};
  std::string text;
  for (int n = 0; text.size() < 12000; ++n) {
    text += fmt::format("Paragraph {}. {} It is recorded in volume {} of the ledger.\n\n", n, kTopics[n % 4], n);
  }
  return text;
}

class RealEngineKnowledgeTest : public RealEngineTest {
 protected:
  // Three references reach the engine beside the question: a short system prompt, small chunks
  // and a context of 3,072 tokens, which the engine caps at the tiny model's 2,048, so the
  // answer's room stays small. One slot, whose last prompt the engine reports.
  Json ragSettings() const {
    return {{"system_prompt", "Answer from the references."},
            {"system_prompt_mode", "replace"},
            {"rag_chunk_size", 256},
            {"rag_chunk_overlap", 32},
            {"context_size", 3072},
            {"parallel", 1}};
  }

  void uploadLedger() const {
    EXPECT_EQ(program().call("CreateKnowledgeBase", {kBase}), kDone);
    const auto text = ledger();
    ASSERT_EQ(program().call("UploadDocument", {kBase, "ledger.txt", quenlo::testing::base64(text), "text/plain"}),
              kDone);
    auto documents = result("ListDocuments", {kBase});
    ASSERT_THAT(documents, SizeIs(1));
    EXPECT_EQ(documents[0]["file_name"], "ledger.txt");
    EXPECT_EQ(documents[0]["file_size"], text.size());
    EXPECT_THAT(documents[0]["chunk_count"].get<int>(), Gt(10));
  }

  void retrieveFromLedger() const {
    EXPECT_EQ(program().call("SetActiveKnowledgeBase", {kBase}), kDone);
    EXPECT_EQ(program().call("SetRAGEnabled", {true}), kDone);
  }

  // The prompt of the question alone, its answer stopped at once (or ended by the engine): the
  // engine has read the whole prompt. Uploads the ledger first.
  int64_t questionAloneTokens() const {
    uploadLedger();
    const Turn alone = sendAndStop("", kQuestion);
    EXPECT_TRUE(alone.end() == "stopped" || alone.answered()) << Json(alone.events).dump(1);
    return lastPromptTokens();
  }

  // The length of the last prompt the chat model's only slot processed, cached part included.
  int64_t lastPromptTokens() const {
    auto slot = firstSlot(folder, kTinyChatA.name);
    return slot.value("n_prompt_tokens_processed", int64_t{0}) + slot.value("n_prompt_tokens_cache", int64_t{0});
  }
};

TEST_F(RealEngineKnowledgeTest, ALongDocumentIsRetrievedIntoTheAnswer) {
  folder.writeConfig(ragSettings());
  start();
  const int64_t questionAlone = questionAloneTokens();
  ASSERT_FALSE(HasFailure());

  retrieveFromLedger();
  auto turn = send("", kQuestion);
  EXPECT_TRUE(turn.answered()) << Json(turn.events).dump(1);
  const auto answer = messages(turn.conversationId).back();
  EXPECT_EQ(answer["content"], turn.text("token"));
  // Three references of 256 characters each reached the engine with the question, and the answer
  // keeps them (neighbouring chunks merged into one).
  EXPECT_THAT(lastPromptTokens(), Gt(questionAlone + 150));
  const auto sources = Json::parse(answer.value("knowledge_sources", std::string("[]")));
  EXPECT_THAT(sources.size(), ::testing::AllOf(Gt(0u), ::testing::Le(3u))) << answer.dump(1);
  for (const auto& source : sources) {
    EXPECT_EQ(source["knowledge_base"], kBase);
    EXPECT_EQ(source["document_name"], "ledger.txt");
    EXPECT_THAT(source["text"].get<std::string>(), ::testing::Not(IsEmpty()));
  }
}

// A user's 4,096-token context, the training context of many small models: the first question
// of a new conversation reaches the engine with its three references of 512 characters. The
// tiny model's header says 2,048 tokens, and the engine caps a slot there, so the model runs from
// a copy whose header says 4,096.
TEST_F(RealEngineKnowledgeTest, AtFourThousandTokensTheReferencesFitBesideTheFirstQuestion) {
  const auto model = folder.path() / "models" / kTinyChatA.file;
  fs::remove(model);
  fs::copy_file(quenlo::testing::tiny_models_folder() / kTinyChatA.file, model);
  ASSERT_TRUE(quenlo::testing::set_gguf_uint32(model, "llama.context_length", 4096));
  folder.writeConfig({{"system_prompt", "Answer from the references."},
                      {"system_prompt_mode", "replace"},
                      {"context_size", 4096},
                      {"parallel", 1}});
  start();
  const int64_t questionAlone = questionAloneTokens();
  ASSERT_FALSE(HasFailure());

  retrieveFromLedger();
  auto turn = sendAndStop("", kQuestion);
  EXPECT_THAT(turn.types(), ::testing::Not(::testing::Contains("context_trimmed"))) << Json(turn.events).dump(1);
  // Three references of 512 characters, about 100 tokens each, reached the engine.
  EXPECT_THAT(lastPromptTokens(), Gt(questionAlone + 250));
  EXPECT_EQ(firstSlot(folder, kTinyChatA.name).value("n_ctx", 0), 4096) << "the copy's header sets the slot";
}

TEST_F(RealEngineKnowledgeTest, ARerankerOrdersTheReferencesBesideTheChatModel) {
  auto settings = ragSettings();
  settings["reranker_model_path"] = (quenlo::testing::tiny_models_folder() / kTinyRerank.file).string();
  folder.writeConfig(settings);
  start();
  ASSERT_NO_FATAL_FAILURE(uploadLedger());
  retrieveFromLedger();
  const auto chatModel = folder.modelProcesses(kTinyChatA);

  auto turn = send("", kQuestion);
  EXPECT_TRUE(turn.answered()) << Json(turn.events).dump(1);
  EXPECT_THAT(folder.logLinesWith("[rag] rerank success"), SizeIs(1));
  EXPECT_THAT(folder.logLinesWith("rerank failed"), IsEmpty());
  EXPECT_EQ(modelEntry(kTinyChatA.name)["is_loaded"], true);
  EXPECT_EQ(folder.modelProcesses(kTinyChatA), chatModel) << "the chat model was reloaded";
}

// The reranker chosen on the settings page, as users choose it, while the engine runs: the
// engine re-reads the preset with the reranker's own section and loads it for reranking, and
// the next answer is reranked — no restart.
TEST_F(RealEngineKnowledgeTest, ARerankerChosenInTheSettingsRunsWithoutARestart) {
  folder.writeConfig(ragSettings());
  start();
  ASSERT_NO_FATAL_FAILURE(uploadLedger());
  retrieveFromLedger();

  const auto reranker = (quenlo::testing::tiny_models_folder() / kTinyRerank.file).string();
  ASSERT_EQ(program().call("UpdateConfig", Json::array({Json{{"reranker_model_path", reranker}}})), kDone);
  bool loaded = false;
  for (int wait = 0; wait < 600 && !loaded; ++wait) {
    auto listed = engineClient(folder).Get("/v1/models");
    if (listed && listed->status == 200) {
      const Json models = Json::parse(listed->body);
      for (const auto& model : models["data"]) {
        loaded = loaded || (model["id"].get<std::string>().find(kTinyRerank.name) != std::string::npos &&
                            model["status"]["value"] == "loaded");
      }
    }
    if (!loaded) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(loaded) << "the reranker never loaded";

  auto turn = send("", kQuestion);
  EXPECT_TRUE(turn.answered()) << Json(turn.events).dump(1);
  EXPECT_THAT(folder.logLinesWith("[rag] rerank success"), SizeIs(1));
  EXPECT_THAT(folder.logLinesWith("rerank failed"), IsEmpty());
  EXPECT_EQ(eventCount("server:auxiliaryModelFailed"), 0u);
}

TEST_F(RealEngineKnowledgeTest, ADedicatedEmbeddingModelWorksBesideTheChatModel) {
  auto settings = ragSettings();
  settings["embedding_model"] = "TinyChat-C-F16";
  folder.writeConfig(settings);
  start();
  const auto chatModel = folder.modelProcesses(kTinyChatA);
  ASSERT_NO_FATAL_FAILURE(uploadLedger());
  EXPECT_EQ(result("ListDocuments", {kBase})[0]["embedding_model"], "TinyChat-C-F16");
  retrieveFromLedger();

  auto turn = send("", kQuestion);
  EXPECT_TRUE(turn.answered()) << Json(turn.events).dump(1);
  EXPECT_EQ(messages(turn.conversationId).back()["content"], turn.text("token"));
  // The chat model stayed loaded through the upload and the answer: the next answer does not
  // wait for it to load again.
  EXPECT_EQ(modelEntry(kTinyChatA.name)["is_loaded"], true);
  EXPECT_EQ(folder.modelProcesses(kTinyChatA), chatModel) << "the chat model was reloaded";
}

}  // namespace
}  // namespace quenlo::app::testing
