// A conversation that outgrows the engine's context: the engine's own refusal, not the
// program's estimate, starts the trimming, and the turn still ends answered.
#include <fmt/format.h>

#include <cmath>

#include "real_engine_fixture.h"

namespace quenlo::app::testing {
namespace {

using RealEngineContextTest = RealEngineTest;

// A pasted table of measurements. Digits and commas cost the engine about two and a half times
// the tokens the program estimates for text: about 1,070 tokens for this one, so two of them
// are over the engine's 2,048 while the program's estimate leaves room for the first answer.
std::string measurements(int seed) {
  std::string table = "Here are my measurements:\n";
  for (int row = 0; row < 75; ++row) {
    table += fmt::format("{},{:.1f},{:.1f},{:.2f}\n", row, 10 + std::fmod(row * seed * 0.7, 20.0),
                         20 + std::fmod(row * 1.3, 15.0), (row * 37 % 100) / 100.0);
  }
  return table;
}

TEST_F(RealEngineContextTest, TheEnginesContextRefusalIsTrimmedAwayAndTheTurnAnswered) {
  // A short system prompt leaves the context to the conversation.
  folder.writeConfig({{"system_prompt", "You are a data assistant."}, {"system_prompt_mode", "replace"}});
  start();
  // The first answer is stopped at once, as a user stops a rambling one: the program's estimate
  // of the conversation then stays within its budget while the engine's count is over 2048.
  auto first = sendAndStop("", measurements(3));
  ASSERT_EQ(first.end(), "stopped") << Json(first.events).dump(1);

  auto second = send(first.conversationId, measurements(5));
  auto trimmed = std::ranges::find(second.events, Json("context_trimmed"), [](const Json& e) { return e["type"]; });
  ASSERT_NE(trimmed, second.events.end()) << "the engine did not refuse the request: " << Json(second.events).dump(1);
  const Json reason = (*trimmed)["content"];
  EXPECT_EQ(reason["reason"], "exceed_context_size") << reason;
  EXPECT_GT(reason["prompt_tokens"].get<int64_t>(), reason["context_size"].get<int64_t>()) << reason;

  // Answered: the tiny model's random answer may be empty (it can end before its first word),
  // but the turn ends done and the answer is stored as streamed.
  ASSERT_EQ(second.end(), "done") << Json(second.events).dump(1);
  auto stored = messages(first.conversationId);
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[3]["role"], "assistant");
  EXPECT_EQ(stored[3]["content"], second.text("token"));
}

}  // namespace
}  // namespace quenlo::app::testing
