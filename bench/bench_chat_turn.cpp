// One whole chat turn through the chat service against the stand-in engine (question stored,
// request assembled, answer streamed, stored and shown) against the engine's own time for the
// same answer streamed by the bare client. The ratio is the program's overhead per turn, for
// a conversation of 10 and of 1,000 stored messages.
#include <benchmark/benchmark.h>

#include "chat/service.h"
#include "stand_in_process.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace {

using namespace quenlo;

constexpr std::string_view kQuestion = "How far away is the moon?";

// Drops every event the service emits, so a turn is timed without the cost of a receiver.
class NullSink : public chat::EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

// Members are destroyed in reverse order, and the service holds a plain pointer to the database,
// so `service` has to stay declared after `db`. Likewise the engine and the folder outlive the
// client and the database that use them.
struct Setup {
  quenlo::testing::TempDir dir;
  std::unique_ptr<quenlo::testing::StandInProcess> engine;
  std::shared_ptr<llm::Client> client;
  std::unique_ptr<store::Database> db;
  std::unique_ptr<chat::Service> service;
  secrets::Key key = std::string(32, 'k');

  Setup() {
    quenlo::testing::GgufFileLayout model{.context_length = 32768,
                                          .chat_template = std::string(quenlo::testing::kPlainChatTemplate)};
    auto started = quenlo::testing::StandInProcess::start(
        {.models = {{"Bench.gguf", model}}, .env = {{"STAND_IN_PIECE_MS", "0"}}});
    if (!started) throw std::runtime_error(started.error());
    engine = std::move(*started);
    client = std::make_shared<llm::Client>(engine->base_url(), "");
    auto ctx = Context::background().with_timeout(std::chrono::seconds(20));
    // Both calls share the 20-second context: if loading takes 8 seconds, 12 remain for the wait,
    // less than its own limit of 15.
    if (!client->LoadModel(ctx, "Bench") || !client->WaitForModelLoaded(ctx, "Bench", std::chrono::seconds(15))) {
      throw std::runtime_error("the stand-in engine did not load the model");
    }
    db = std::move(*store::Init(dir.path() / "quenlo.db", key));
    service = std::make_unique<chat::Service>(chat::ServiceDeps{
        .client = client, .db = db.get(), .config = config::DefaultConfig(), .encKey = key, .appDir = dir.path()});
    service->SetDetectedModelName("Bench");
    service->SetEventSink(std::make_shared<NullSink>());
  }

  // Messages alternate from the user's side, so an even count ends on an answer: with 10, message
  // 9 is the assistant's and the timed question follows it naturally.
  std::string conversationWith(int storedMessages) {
    store::Conversation conversation{.Title = "bench"};
    (void)store::CreateConversation(*db, conversation, key);
    for (int i = 0; i < storedMessages; ++i) {
      store::Message message{.ConversationID = conversation.ID,
                             .Role = i % 2 == 0 ? "user" : "assistant",
                             .Content = "An earlier message of this conversation, number " + std::to_string(i)};
      (void)store::CreateMessage(*db, message, key);
    }
    return conversation.ID;
  }

  // Removes the question and the answer that one SendMessage added, taking them from the back of
  // the list. It stops early when the messages can't be read or fewer than two are left.
  void dropNewestTurn(const std::string& conversationID) {
    auto messages = store::GetMessagesByConversation(*db, conversationID, key);
    for (size_t i = 0; messages && i < 2 && !messages->empty(); ++i) {
      (void)store::DeleteMessage(*db, messages->back().ID);
      messages->pop_back();
    }
  }
};

// Built on the first call and shared by all benchmarks here, so the model loads once and
// conversations of earlier runs stay in the same database.
Setup& setup() {
  static Setup instance;
  return instance;
}

// Sends the bare question without any history and ignores the chunks; the empty Status returned
// for each one lets the stream go on.
void engineAlone(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    llm::ChatCompletionRequest request{.model = "Bench", .messages = {llm::NewTextMessage("user", std::string(kQuestion))}};
    auto streamed = s.client->StreamChat(Context::background(), request, [](const llm::SSEChunk&) { return Status{}; });
    if (!streamed) state.SkipWithError(streamed.error().message().c_str());
  }
}

// The conversation is filled before the loop, so storing up to 1,000 messages is not part of the
// measured time.
void wholeTurn(benchmark::State& state) {
  auto& s = setup();
  auto conversationID = s.conversationWith(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto sent = s.service->SendMessage(Context::background(),
                                       {.ConversationID = conversationID, .Content = std::string(kQuestion), .SearchMode = "off"});
    if (!sent) state.SkipWithError(sent.error().message().c_str());
    state.PauseTiming();
    s.dropNewestTurn(conversationID);  // every turn meets the same conversation
    state.ResumeTiming();
  }
  // Work a turn left behind must end here, or it would run into the next benchmark's measurement.
  s.service->WaitForBackgroundWork();
}

// The baseline is registered once per group because ratios are formed only between cases that
// share the name before the first slash. Arg(10) adds another suffix after "SendMessage", which
// the reporter cuts off.
BENCHMARK(engineAlone)->Name("chat_turn_10_messages/baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(wholeTurn)->Name("chat_turn_10_messages/SendMessage")->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(engineAlone)->Name("chat_turn_1000_messages/baseline")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(wholeTurn)->Name("chat_turn_1000_messages/SendMessage")->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
