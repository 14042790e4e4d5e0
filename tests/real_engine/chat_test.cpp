// Start-up, the picker, and answers streamed, stopped and regenerated against the real engine.
#include <gmock/gmock.h>

#include "real_engine_fixture.h"

namespace quenlo::app::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

using RealEngineChatTest = RealEngineTest;

// The stored answer of a conversation holding one question and its answer.
Json storedAnswer(const std::vector<Json>& messages) {
  if (messages.size() != 2 || messages[1]["role"] != "assistant") {
    ADD_FAILURE() << "expected a question and its answer: " << Json(messages).dump();
    return Json::object();
  }
  return messages[1];
}

TEST_F(RealEngineChatTest, StartUpReadiesTheDefaultModelAndThePickerShowsOnlyItLoaded) {
  start();
  auto status = result("GetServerStatus");
  EXPECT_EQ(status["running"], true) << status;
  EXPECT_EQ(status["model_ready"], true) << status;
  EXPECT_EQ(status["current_model"], kTinyChatA.name) << status;

  struct Expected {
    const TinyModel& model;
    bool loaded;
    std::string status;
  };
  const Expected expected[] = {
      {kTinyChatA, true, "loaded"}, {kTinyChatB, false, "unloaded"}, {kTinyChatC, false, "unloaded"}};
  auto models = result("GetAvailableModels");
  ASSERT_EQ(models.size(), std::size(expected)) << models.dump(1);
  for (const auto& [model, loaded, engineStatus] : expected) {
    auto entry = modelEntry(model.name);
    EXPECT_EQ(entry["is_loaded"], loaded) << entry;
    EXPECT_EQ(entry["status"], engineStatus) << entry;
    EXPECT_EQ(entry["is_default"], &model == &kTinyChatA) << entry;
    EXPECT_EQ(entry["file_name"], model.file) << entry;
  }
}

TEST_F(RealEngineChatTest, AnAnswerStreamsAndIsStoredAsStreamed) {
  start();
  // The tiny model's random answer may end before its first word: another question, in a new
  // conversation, then gets one.
  Turn turn;
  for (const char* subject : {"rivers and the sea", "mountains", "the stars", "old cities", "music"}) {
    turn = send("", std::string("Tell me about ") + subject + ".");
    if (!turn.text("token").empty()) break;
  }
  ASSERT_TRUE(turn.answered()) << Json(turn.events).dump(1);
  std::vector<std::string> expected = {"conversation_created", "user_message", "token"};
  std::ranges::copy(turn.closingTypes(), std::back_inserter(expected));
  EXPECT_EQ(turn.types(), expected);
  const std::string streamed = turn.text("token");
  EXPECT_THAT(streamed, Not(IsEmpty()));

  auto answer = storedAnswer(messages(turn.conversationId));
  EXPECT_EQ(answer["content"], streamed);
  auto announced = std::ranges::find(turn.events, Json("assistant_message"), [](const Json& e) { return e["type"]; });
  ASSERT_NE(announced, turn.events.end());
  EXPECT_EQ((*announced)["content"], answer);
}

// Once the model is ready the engine processes the system prompt ahead, so the first message
// finds it in the engine's cache and only its own words are processed.
TEST_F(RealEngineChatTest, TheFirstMessageFindsTheSystemPromptProcessed) {
  folder.writeConfig({{"parallel", 1}});  // one slot: the warm-up's and the message's
  start();
  int64_t warmed = 0;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       warmed == 0 && std::chrono::steady_clock::now() < deadline;) {
    auto slot = firstSlot(folder, kTinyChatA.name);
    if (!slot.value("is_processing", true)) warmed = slot.value("n_prompt_tokens", int64_t{0});
    if (warmed == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GT(warmed, 500) << "no system prompt was processed ahead";

  ASSERT_TRUE(send("", "Hello there.").answered());
  // The engine counts the tokens it evaluated as processed; those it kept from before are not.
  auto slot = firstSlot(folder, kTinyChatA.name);
  const auto prompt = slot.value("n_prompt_tokens", int64_t{0});
  EXPECT_GT(prompt, warmed) << slot.dump();
  EXPECT_LT(slot.value("n_prompt_tokens_processed", prompt), prompt - 500) << slot.dump();
}

// With reasoning on, TinyChat-B's template opens a reasoning block that random weights never
// close: the engine sends reasoning pieces only and the visible answer stays empty (content
// could follow, after the thinking). Whatever came is stored as it was streamed.
TEST_F(RealEngineChatTest, AReasoningAnswerStreamsItsThinkingFirst) {
  folder.writeConfig({{"model_path", "models/" + kTinyChatB.file}, {"reasoning", "on"}});
  start(kTinyChatB.name);
  auto turn = send("", "Why is the sky blue?");
  EXPECT_TRUE(turn.answered()) << Json(turn.events).dump(1);
  const auto types = turn.types();
  auto firstThinking = std::ranges::find(types, "thinking");
  ASSERT_NE(firstThinking, types.end()) << Json(types);
  EXPECT_EQ(std::find(types.begin(), firstThinking, "token"), firstThinking)
      << "a token came before the thinking: " << Json(types);
  EXPECT_THAT(turn.text("thinking"), Not(IsEmpty()));

  auto answer = storedAnswer(messages(turn.conversationId));
  EXPECT_EQ(answer.value("thinking_content", ""), turn.text("thinking"));
  EXPECT_EQ(answer["content"], turn.text("token"));
}

// TinyChat-B is named in no table of reasoning models, but its template writes the reasoning
// apart, and the engine streams it as such: after a switch to it the page offers the thinking
// control.
TEST_F(RealEngineChatTest, AfterASwitchTheReasoningModelIsReportedAsReasoning) {
  start();
  EXPECT_EQ(result("GetModelCapabilities")["reasoning"], false);
  auto switched = result("SwitchModel", {kTinyChatB.name});
  ASSERT_EQ(switched["success"], true) << switched;
  const Json caps = result("GetModelCapabilities");
  EXPECT_EQ(caps["reasoning"], true) << caps;
  EXPECT_NE(caps["thinking_mode"], "none") << caps;
}

TEST_F(RealEngineChatTest, StoppingKeepsThePartialAnswerAndRegeneratingReplacesIt) {
  start();
  // The tiny model's random answer may end after its first word, before the stop can reach
  // it: another question, in a new conversation, then gets a longer one.
  Turn stopped;
  for (const char* subject : {"the sea", "the mountains", "the stars", "the rivers", "the forests", "the deserts"}) {
    stopped = sendAndStop("", std::string("Write a long story about ") + subject + ".");
    if (stopped.end() == "stopped" && !stopped.text("token").empty()) break;
  }
  ASSERT_EQ(stopped.end(), "stopped") << Json(stopped.events).dump(1);
  EXPECT_THAT(stopped.text("token"), Not(IsEmpty()));
  auto kept = storedAnswer(messages(stopped.conversationId));
  EXPECT_EQ(kept["content"], stopped.text("token"));

  const std::string question = messages(stopped.conversationId)[0]["id"];
  const size_t from = eventCount("chat:stream");
  EXPECT_EQ(program().call("RegenerateMessage", {question, "off"}), kDone);
  auto again = waitForTurn(from);
  // The old answer goes only once the new one is stored. (The tiny model's random answer may
  // also end before its first word.)
  auto types = again.types();
  if (!types.empty() && types.front() == "token") types.erase(types.begin());
  ASSERT_TRUE(again.answered()) << Json(again.events).dump(1);
  auto replaced = storedAnswer(messages(stopped.conversationId));
  if (again.end() == "error" && again.text("token").empty()) {
    // The engine ended the new answer before its first word: the old one stays, shown again.
    EXPECT_EQ(types, (std::vector<std::string>{"assistant_message", "error"}));
    EXPECT_EQ(replaced["id"], kept["id"]);
    return;
  }
  std::vector<std::string> expected = {"message_deleted"};
  std::ranges::copy(again.closingTypes(), std::back_inserter(expected));
  EXPECT_EQ(types, expected);
  EXPECT_NE(replaced["id"], kept["id"]);
  EXPECT_EQ(replaced["content"], again.text("token"));
}

}  // namespace
}  // namespace quenlo::app::testing
