// A conversation that outgrows the engine's context: the engine's own refusal, not the
// program's estimate, starts the trimming, and the turn still ends answered.
#include "real_engine_fixture.h"

namespace quenlo::app::testing {
namespace {

using RealEngineContextTest = RealEngineTest;

// A pasted list of order codes, random letters. A tokenizer cuts such letters into pieces of one
// or two, while the program's estimate counts a word as one piece per eight letters: about
// 1,050 tokens for this list, so two of them are over the engine's 2,048 while the program's
// estimate leaves room for the first answer.
std::string orderCodes(unsigned seed) {
  constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string list = "Here are my order codes:\n";
  for (int code = 0; code < 60; ++code) {
    for (int letter = 0; letter < 24; ++letter) {
      seed = seed * 1103515245u + 12345u;
      list += kLetters[(seed >> 16) % kLetters.size()];
    }
    list += '\n';
  }
  return list;
}

TEST_F(RealEngineContextTest, TheEnginesContextRefusalIsTrimmedAwayAndTheTurnAnswered) {
  // A short system prompt leaves the context to the conversation.
  folder.writeConfig({{"system_prompt", "You are a data assistant."}, {"system_prompt_mode", "replace"}});
  start();
  // The first answer is stopped at once, as a user stops a rambling one: the program's estimate
  // of the conversation then stays within its budget while the engine's count is over 2048.
  auto first = sendAndStop("", orderCodes(3));
  ASSERT_TRUE(first.end() == "stopped" || first.answered()) << Json(first.events).dump(1);

  auto second = send(first.conversationId, orderCodes(5));
  auto trimmed = std::ranges::find(second.events, Json("context_trimmed"), [](const Json& e) { return e["type"]; });
  ASSERT_NE(trimmed, second.events.end()) << "the engine did not refuse the request: " << Json(second.events).dump(1);
  const Json reason = (*trimmed)["content"];
  EXPECT_EQ(reason["reason"], "exceed_context_size") << reason;
  EXPECT_GT(reason["prompt_tokens"].get<int64_t>(), reason["context_size"].get<int64_t>()) << reason;

  // Answered: the tiny model's random answer may be empty (it can end before its first word),
  // but the turn ends done and the answer is stored as streamed.
  ASSERT_TRUE(second.answered()) << Json(second.events).dump(1) << program().output();
  auto stored = messages(first.conversationId);
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[3]["role"], "assistant");
  EXPECT_EQ(stored[3]["content"], second.text("token"));
}

}  // namespace
}  // namespace quenlo::app::testing
