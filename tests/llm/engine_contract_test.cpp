// The engine contract: what the program's client relies on, checked against the stand-in engine
// and against the real llama-server with its tiny models. Both engines run as the program starts
// them (router mode with a preset, no autoload, one model at a time, embeddings, slot files, a
// 2048-token context), from the same preset and the same files, so an answer of the stand-in
// that drifts from the real engine fails here. Each engine starts once and serves every case;
// each case first brings the models into the state it needs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "chat/context_error.h"
#include "llm/client.h"
#include "stand_in_process.h"
#include "support/real_engine.h"
#include "support/temp_dir.h"

namespace quenlo::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quenlo::testing::StandInOptions;
using quenlo::testing::StandInProcess;
using quenlo::testing::TempDir;

const WaitOptions kWait{.timing = {.poll_timeout = 5000ms, .not_ready_pause = 50ms, .ready_pause = 50ms}};
constexpr auto kLoadTimeout = 60s;
constexpr int kContextSize = 2048;
// Serves as preset section, file name and model id. The expected list order and the literal "model
// Damaged failed to load" depend on its spelling.
constexpr const char* kDamaged = "Damaged";

// The name is both the key of the shared engine map and the suffix of the test names, so it must
// be unique and made of characters gtest accepts there.
struct EngineKind {
  std::string name;
  bool real = false;
};

// Names the engine in test listings instead of dumping its bytes.
void PrintTo(const EngineKind& kind, std::ostream* out) { *out << kind.name; }

// Gives a text whose size in tokens can be steered roughly: words(3) is " word word word". The
// tests count on at least about one token for a word, not on an exact number.
std::string words(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += " word";
  return text;
}

// The tiny models' files. Without the real engine's folder the stand-in reads headers written
// here instead, carrying the same templates and context, so its instance still runs.
std::map<std::string, fs::path> model_files(const fs::path& scratch) {
  const fs::path tiny = quenlo::testing::tiny_models_folder();
  std::map<std::string, fs::path> files = {{"TinyChat-A", tiny / "TinyChat-A-F32.gguf"},
                                           {"TinyChat-B", tiny / "TinyChat-B-F32.gguf"},
                                           {"TinyRerank", tiny / "TinyRerank-F16.gguf"}};
  // An empty answer means nothing is missing, and the real files are used by both engines.
  // Otherwise the paths are redirected into the scratch folder below.
  if (quenlo::testing::real_engine_missing().empty()) return files;
  const std::map<std::string, std::string> templates = {{"TinyChat-A", std::string(quenlo::testing::kToolChatTemplate)},
                                                        {"TinyChat-B", std::string(quenlo::testing::kThinkingChatTemplate)},
                                                        {"TinyRerank", ""}};
  // The loop binds by reference, so the map's own paths are rewritten while the file names stay.
  // Both maps need the same ids, since at() throws for one without a template.
  for (auto& [id, path] : files) {
    path = scratch / "headers" / path.filename();
    quenlo::testing::write_gguf_file(path, {.context_length = kContextSize, .chat_template = templates.at(id)});
  }
  return files;
}

// A download cut short: the first half of a good model file.
void write_truncated_copy(const fs::path& source, const fs::path& target) {
  std::ifstream in(source, std::ios::binary);
  // The division rounds down, so a file of 1001 bytes gives a copy of 500.
  std::string bytes(fs::file_size(source) / 2, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The temporary stream closes at the end of this statement, so the bytes are on file before an
  // engine is started on them.
  std::ofstream(target, std::ios::binary) << bytes;
}

// The section names become the model ids. TinyChat-A also gets the alias "default", which the list
// and load cases use, and TinyRerank is the one entry set up for reranking.
std::string preset_text(const std::map<std::string, fs::path>& files, const fs::path& damaged) {
  return "[TinyChat-A]\nmodel = " + files.at("TinyChat-A").string() + "\nalias = default\n\n" +
         "[TinyChat-B]\nmodel = " + files.at("TinyChat-B").string() + "\n\n" +
         "[TinyRerank]\nmodel = " + files.at("TinyRerank").string() + "\nreranking = 1\n\n" +
         "[" + kDamaged + "]\nmodel = " + damaged.string() + "\n";
}

// One running engine with its scratch files (the damaged model, the slot folder) and a client.
struct SharedEngine {
  // Declared first and therefore destroyed last: the client and the process object go before the
  // folder that the engine reads its files from and saves its slots to.
  TempDir scratch;
  std::unique_ptr<StandInProcess> process;
  std::optional<Client> client;
  // Empty when the engine started. gtest's fatal assertions cannot be used in a constructor, so
  // the failure is kept here for SetUp to report.
  std::string start_error;

  fs::path slot_folder() const { return scratch / "slots"; }

  explicit SharedEngine(const EngineKind& kind) {
    const auto files = model_files(scratch.path());
    const fs::path damaged = scratch / (std::string(kDamaged) + ".gguf");
    write_truncated_copy(files.at("TinyChat-A"), damaged);
    // The folder has to exist before the engine is started with it as its slot path.
    fs::create_directories(slot_folder());

    StandInOptions options;
    options.flags = {"--no-models-autoload", "--models-max", "1", "--embedding", "--pooling", "mean",
                     "--slot-save-path", slot_folder().string(), "-c", std::to_string(kContextSize), "--jinja"};
    options.preset = preset_text(files, damaged);
    if (kind.real) {
      options.executable = quenlo::testing::real_engine_path();
      options.health_timeout = 30s;
    } else {
      // Long enough that "loading" is seen right after the load answer, as with the real engine.
      options.env = {{"STAND_IN_LOAD_SECONDS", "1"}, {"STAND_IN_PIECE_MS", "1"}};
    }
    auto started = StandInProcess::start(options);
    if (!started) {
      start_error = started.error();
      return;
    }
    process = std::move(*started);
    // The address is known once the process has started, so the client is created last. After a
    // failed start it stays empty, and SetUp's assertion keeps the cases from using it.
    client.emplace(process->base_url(), "");
  }
};

class EngineContract : public ::testing::TestWithParam<EngineKind> {
 protected:
  // gtest makes a new fixture object for each case, so the engines live in a static map, keyed by
  // engine name, to outlast them.
  static std::map<std::string, std::unique_ptr<SharedEngine>>& engines() {
    static std::map<std::string, std::unique_ptr<SharedEngine>> running;
    return running;
  }
  // Ends the engines after the suite's last case, while the program still runs normally, instead
  // of leaving that to the destruction of statics at exit.
  static void TearDownTestSuite() { engines().clear(); }

  void SetUp() override {
    // This has to come before the lookup, because creating the SharedEngine already starts the
    // process.
    if (GetParam().real) QUENLO_REQUIRE_REAL_ENGINE();
    auto& engine = engines()[GetParam().name];
    // A failed start leaves an object in the map too, so later cases fail at once with the same
    // message instead of waiting for another start.
    if (!engine) engine = std::make_unique<SharedEngine>(GetParam());
    ASSERT_TRUE(engine->start_error.empty()) << engine->start_error;
    // A borrowed pointer: the map keeps ownership until the suite is torn down.
    engine_ = engine.get();
  }

  Client& client() { return *engine_->client; }
  static const Context& ctx() {
    static const Context background = Context::background();
    return background;
  }

  // A failed request comes back as text, so a comparison with "loaded" or "unloaded" simply does
  // not match, and the assertion that follows prints the reason.
  std::string status_of(const std::string& name) {
    auto status = client().GetModelStatus(ctx(), name);
    return status ? status->status : "error: " + status.error().message();
  }

  // The real router answers an unload before the instance has stopped: the model is listed as
  // loaded a little longer, and a second unload meanwhile succeeds too.
  void unload(const std::string& name) {
    ASSERT_TRUE(client().UnloadModel(ctx(), name)) << name;
    // Polls for up to 10 seconds. A request error counts as not yet unloaded, and the status is
    // read once more after the loop, so running out of time shows up as a plain mismatch.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (status_of(name) != "unloaded" && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(status_of(name), "unloaded");
  }

  void unload_all() {
    auto models = client().GetModelsList(ctx());
    ASSERT_TRUE(models) << models.error().message();
    for (const auto& model : *models) {
      // Models in a state other than "unloaded" are taken down too, for instance one that an
      // earlier case left loading.
      if (model.status != "unloaded") unload(model.id);
    }
  }

  // Loads `name` unless it runs already, and makes it the client's current model.
  void use_model(const std::string& name) {
    // Nothing is unloaded here. With --models-max 1, making room is left to the engine, as when
    // the streaming case moves from TinyChat-B to TinyChat-A.
    if (status_of(name) != "loaded") {
      ASSERT_TRUE(client().LoadModel(ctx(), name)) << name;
      auto loaded = client().WaitForModelLoaded(ctx(), name, kLoadTimeout, kWait);
      // The engine's own output is added because the client's error alone rarely says why an
      // instance did not come up.
      ASSERT_TRUE(loaded) << loaded.error().message() << "\n" << engine_->process->output();
    }
    // The slot and stop-thinking calls below pass no model name, so they depend on this setting.
    // It is also made when the model was loaded already.
    client().SetCurrentModel(name);
  }

  SharedEngine* engine_ = nullptr;
};

// The prefix is the client's wording and must open the message. The engine's text may stand
// anywhere after it, since it arrives inside a larger answer. The first check must be fatal, as
// error() may be read on a failed status only.
void expect_refused(const Status& status, const std::string& prefix, const std::string& engine_message) {
  ASSERT_FALSE(status) << "expected a refusal with " << engine_message;
  EXPECT_TRUE(status.error().message().starts_with(prefix)) << status.error().message();
  EXPECT_NE(status.error().message().find(engine_message), std::string::npos) << status.error().message();
}

TEST_P(EngineContract, ModelListNamesThePresetEntriesWithAliasAndSource) {
  // The engine is shared, so an earlier case may have left a model running.
  unload_all();
  auto models = client().GetModelsList(ctx());
  ASSERT_TRUE(models) << models.error().message();
  std::vector<std::string> ids;
  for (const auto& model : *models) {
    ids.push_back(model.id);
    EXPECT_EQ(model.status, "unloaded") << model.id;
  }
  // The order is checked as well: the preset names Damaged last, but the list has it first, in
  // alphabetical order.
  EXPECT_EQ(ids, (std::vector<std::string>{kDamaged, "TinyChat-A", "TinyChat-B", "TinyRerank"}));

  auto by_alias = client().GetModelStatus(ctx(), "default");
  ASSERT_TRUE(by_alias) << by_alias.error().message();
  // Asking by alias answers with the model's id, not with the alias.
  EXPECT_EQ(by_alias->name, "TinyChat-A");

  // The client reads neither aliases nor the source itself; the list must still carry them.
  const auto listed = engine_->process->client().Get("/v1/models");
  ASSERT_TRUE(listed);
  const auto body = nlohmann::json::parse(listed->body);
  for (const auto& entry : body["data"]) {
    EXPECT_EQ(entry["source"], "preset") << entry["id"];
    // Models without an alias must carry an empty array, not leave the key out.
    const auto expected_aliases = entry["id"] == "TinyChat-A" ? nlohmann::json::array({"default"}) : nlohmann::json::array();
    EXPECT_EQ(entry["aliases"], expected_aliases) << entry["id"];
  }
}

TEST_P(EngineContract, LoadAnswersAtOnceAndRefusesWhatTheRouterCannotDo) {
  unload_all();
  ASSERT_TRUE(client().LoadModel(ctx(), "TinyChat-A"));
  EXPECT_EQ(status_of("TinyChat-A"), "loading") << "the load answer comes before the model runs";
  // The refusal applies while the model is still loading, not just once it runs; the table below
  // repeats it for the loaded state.
  expect_refused(client().LoadModel(ctx(), "TinyChat-A"), "load model returned status 400: ", "model is already running");
  ASSERT_TRUE(client().WaitForModelLoaded(ctx(), "TinyChat-A", kLoadTimeout, kWait));

  auto models = client().GetModelsList(ctx());
  ASSERT_TRUE(models) << models.error().message();
  for (const auto& model : *models) EXPECT_EQ(model.status, model.id == "TinyChat-A" ? "loaded" : "unloaded") << model.id;

  struct Refusal {
    std::string what;
    // The request is kept as a function so that it is sent inside the loop, under its own trace,
    // and not while the table is built.
    std::function<Status()> request;
    std::string prefix;
    std::string engine_message;
  };
  const std::vector<Refusal> refusals = {
      {"a loaded model again", [&] { return client().LoadModel(ctx(), "TinyChat-A"); },
       "load model returned status 400: ", "model is already running"},
      {"a loaded model by its alias", [&] { return client().LoadModel(ctx(), "default"); },
       "load model returned status 400: ", "model is already running"},
      {"an unknown model", [&] { return client().LoadModel(ctx(), "NoSuchModel"); },
       "load model returned status 404: ", "File Not Found"},
      {"unloading an unknown model", [&] { return client().UnloadModel(ctx(), "NoSuchModel"); },
       "unload model returned status 400: ", "model is not found"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    expect_refused(refusal.request(), refusal.prefix, refusal.engine_message);
  }
  // The refusals a caller takes as done carry their kind.
  auto again = client().LoadModel(ctx(), "TinyChat-A");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kModelAlreadyRunning));
  auto unknown = client().LoadModel(ctx(), "NoSuchModel");
  ASSERT_FALSE(unknown);
  // The 404 has no kind of its own, so a caller cannot mistake an unknown model for one that
  // already runs.
  EXPECT_EQ(unknown.error().kind(), nullptr);

  // The helper waits until the model is listed as unloaded. Without that wait the next unload
  // could still succeed and the refusal would not appear.
  unload("TinyChat-A");
  auto unloaded = client().UnloadModel(ctx(), "TinyChat-A");
  expect_refused(unloaded, "unload model returned status 400: ", "model is not running");
  EXPECT_TRUE(!unloaded && unloaded.error().is(kModelNotRunning));
}

TEST_P(EngineContract, DamagedModelFileFailsToLoadAndShowsAsFailed) {
  ASSERT_TRUE(client().LoadModel(ctx(), kDamaged)) << "the load is accepted; it fails in the background";
  auto waited = client().WaitForModelLoaded(ctx(), kDamaged, kLoadTimeout, kWait);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "model Damaged failed to load (exit_code=1)");

  auto status = client().GetModelStatus(ctx(), kDamaged);
  ASSERT_TRUE(status) << status.error().message();
  // The status alone looks like that of a model nobody has loaded. The failed flag and the exit
  // code are what tell the two apart.
  EXPECT_EQ(status->status, "unloaded");
  EXPECT_TRUE(status->failed);
  EXPECT_EQ(status->exit_code, 1);
}

// The order of a streamed answer as StreamChat hands it on: the role, the pieces, the finish,
// the usage. Runs of pieces count once.
std::string chunk_kind(const SSEChunk& chunk) {
  // The order of the checks decides. The usage chunk has no choices, so it must be caught before
  // front() is called. A finish reason wins over whatever the delta holds, and a role wins over
  // text: a chunk with finish reason "length" gives "finish:length" even if it carries content.
  if (chunk.choices.empty()) return chunk.usage ? "usage" : "empty";
  const SSEChoice& choice = chunk.choices.front();
  if (choice.finish_reason) return "finish:" + *choice.finish_reason;
  if (choice.delta.role == "assistant") return "role";
  if (!choice.delta.reasoning_content.empty()) return "reasoning";
  if (!choice.delta.ContentString().empty()) return "content";
  return "empty";
}

struct StreamCase {
  std::string model;
  std::string piece_kind;
};

TEST_P(EngineContract, StreamedAnswerArrivesAsRolePiecesFinishAndUsage) {
  // Small enough that the answer is cut off, which is why the finish is expected to be "length"
  // and the usage to count exactly 4 completion tokens.
  constexpr int kMaxTokens = 4;
  // B first: A then stays loaded for the cases that follow.
  for (const auto& [model, piece_kind] : {StreamCase{"TinyChat-B", "reasoning"}, StreamCase{"TinyChat-A", "content"}}) {
    SCOPED_TRACE(model);
    use_model(model);
    ChatCompletionRequest request{.model = model, .messages = {NewTextMessage("user", "hello")}, .max_tokens = kMaxTokens};
    std::vector<std::string> kinds;
    std::set<std::string> ids;
    std::optional<SSEUsage> usage;
    auto streamed = client().StreamChat(ctx(), request, [&](const SSEChunk& chunk) {
      const std::string kind = chunk_kind(chunk);
      // Merges repeats of the expected piece kind and of nothing else. role, content, content,
      // finish:length is recorded as role, content, finish:length, while a second role or usage
      // chunk would be recorded again and fail the comparison.
      if (kinds.empty() || kinds.back() != kind || kind != piece_kind) kinds.push_back(kind);
      ids.insert(chunk.id);
      if (chunk.usage) usage = chunk.usage;
      return Status{};
    });
    ASSERT_TRUE(streamed) << streamed.error().message();
    EXPECT_EQ(kinds, (std::vector<std::string>{"role", piece_kind, "finish:length", "usage"}));
    // The set collects the id of each chunk, so one that differs or is empty makes it larger than
    // 1.
    ASSERT_EQ(ids.size(), 1u) << "every chunk carries the completion's id";
    EXPECT_TRUE(ids.begin()->starts_with("chatcmpl-")) << *ids.begin();
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->completion_tokens, kMaxTokens);
    EXPECT_GT(usage->prompt_tokens, 0);
    EXPECT_EQ(usage->total_tokens, usage->prompt_tokens + usage->completion_tokens);
  }
}

TEST_P(EngineContract, PromptOverTheContextGivesAnErrorTheChatCodeRecognises) {
  use_model("TinyChat-A");
  ChatCompletionRequest request{.model = "TinyChat-A", .messages = {NewTextMessage("user", words(3000))}};
  // The refusal comes as an HTTP status before any chunk, so no callback is needed.
  auto streamed = client().StreamChat(ctx(), request, {});
  ASSERT_FALSE(streamed);
  EXPECT_TRUE(streamed.error().message().starts_with("unexpected status code 400: ")) << streamed.error().message();
  auto overflow = chat::ParseExceedContextError(&streamed.error());
  ASSERT_TRUE(overflow) << streamed.error().message();
  EXPECT_TRUE(overflow->Exceeded);
  // A lower bound, because the exact count depends on the tokenizer: the prompt must come to more
  // tokens than its 3000 words.
  EXPECT_GT(overflow->PromptTokens, 3000);
  EXPECT_EQ(overflow->ContextSize, kContextSize);
}

TEST_P(EngineContract, EmbeddingsComeInInputOrderAndRefuseInputsOverTheMicroBatch) {
  use_model("TinyChat-A");
  auto info = client().GetModelInfoByName(ctx(), "TinyChat-A");
  ASSERT_TRUE(info && info->meta) << "a running model lists its meta";
  auto embedded = client().Embedding(ctx(), {.model = "TinyChat-A", .input = {"first text", "a second one", "third"}});
  ASSERT_TRUE(embedded) << embedded.error().message();
  ASSERT_EQ(embedded->data.size(), 3u);
  for (size_t i = 0; i < embedded->data.size(); ++i) {
    EXPECT_EQ(embedded->data[i].index, static_cast<int64_t>(i));
    // The expected vector length is taken from the running model's meta, so it follows the model
    // file instead of a number written here.
    EXPECT_EQ(embedded->data[i].embedding.size(), static_cast<size_t>(info->meta->n_embd)) << "input " << i;
  }

  // 1000 words fit the 2048-token context but not the batch of 512 tokens named in the error. The
  // input "short" would fit, yet the whole request fails.
  auto too_long = client().Embedding(ctx(), {.model = "TinyChat-A", .input = {"short", words(1000)}});
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().message().starts_with("unexpected status code 500: ")) << too_long.error().message();
  EXPECT_NE(too_long.error().message().find(
                "is too large to process. increase the physical batch size (current batch size: 512)"),
            std::string::npos)
      << too_long.error().message();
}

TEST_P(EngineContract, SlotsAreListedSavedAndRestoredThroughTheSlotFolder) {
  use_model("TinyChat-A");
  auto slots = client().GetSlots(ctx());
  ASSERT_TRUE(slots) << slots.error().message();
  ASSERT_FALSE(slots->empty());
  for (size_t i = 0; i < slots->size(); ++i) {
    const SlotInfo& slot = (*slots)[i];
    // A slot's id equals its place in the list, which is why slot 0 can be named directly below.
    EXPECT_EQ(slot.id, static_cast<int64_t>(i));
    EXPECT_EQ(slot.n_ctx, kContextSize);
    EXPECT_EQ(slot.task, "idle");
    EXPECT_EQ(slot.model, "TinyChat-A");
  }

  const std::string file = "contract-slot.bin";
  ASSERT_TRUE(client().SaveSlot(ctx(), 0, file)) << engine_->process->output();
  // A bare file name was sent, so finding the file here shows that the engine resolved it against
  // its --slot-save-path folder.
  EXPECT_TRUE(fs::is_regular_file(engine_->slot_folder() / file));
  auto restored = client().RestoreSlot(ctx(), 0, file);
  EXPECT_TRUE(restored) << restored.error().message();
  auto never_saved = client().RestoreSlot(ctx(), 0, "never-saved.bin");
  ASSERT_FALSE(never_saved);
  EXPECT_TRUE(never_saved.error().is(kSlotRefused)) << "the engine's refusal, not a failed request";
  expect_refused(never_saved, "400: ", "Unable to restore slot");
}

TEST_P(EngineContract, StopThinkingOfAnUnknownCompletionIsNotApplied) {
  use_model("TinyChat-A");
  auto stopped = client().StopThinking(ctx(), "chatcmpl-not-running");
  // The engine's answer is quoted in the error: a body that says success is false must become a
  // failure for the caller.
  expect_refused(stopped, "stop thinking was not applied: ", R"("success":false)");
}

TEST_P(EngineContract, RerankGivesIndexedResultsCutToTopN) {
  use_model("TinyRerank");
  const std::vector<std::string> documents = {"a cat sat on the mat", "stock market report", "dogs bark"};
  // A top_n of 0 asks for no cut and gives all 3 documents; 2 gives two.
  for (int64_t top_n : {int64_t{0}, int64_t{2}}) {
    SCOPED_TRACE("top_n " + std::to_string(top_n));
    auto ranked = client().Rerank(ctx(), "cat", documents, top_n, "TinyRerank");
    ASSERT_TRUE(ranked) << ranked.error().message();
    std::set<int64_t> indices;
    for (const auto& result : *ranked) indices.insert(result.index);
    EXPECT_EQ(ranked->size(), top_n == 0 ? documents.size() : static_cast<size_t>(top_n));
    EXPECT_EQ(indices.size(), ranked->size()) << "each document at most once";
    // The set is sorted, so its first and last elements are the smallest and largest index.
    // Checking those two covers the ones between.
    EXPECT_TRUE(*indices.begin() >= 0 && *indices.rbegin() < static_cast<int64_t>(documents.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineContract,
                         ::testing::Values(EngineKind{"StandIn", false}, EngineKind{"RealEngine", true}),
                         [](const ::testing::TestParamInfo<EngineKind>& info) { return info.param.name; });

}  // namespace
}  // namespace quenlo::llm
