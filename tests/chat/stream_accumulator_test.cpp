// The accumulator of one streamed answer: split characters, reasoning time, tool-call
// fragments, the size limit and chunks without choices.
#include "chat/stream_accumulator.h"

#include <gtest/gtest.h>

namespace quenlo::chat {
namespace {

using Clock = StreamAccumulator::Clock;

// Builds a chunk with exactly one choice, so a caller may index choices[0]. An empty content or
// reasoning stands for a delta without that part, and no finish reason means the stream goes on.
llm::SSEChunk chunk(std::string content, std::string reasoning = "", std::optional<std::string> finish = std::nullopt) {
  llm::SSEChunk c{.id = "chatcmpl-1"};
  llm::SSEChoice choice;
  choice.delta.content = std::move(content);
  choice.delta.reasoning_content = std::move(reasoning);
  choice.finish_reason = std::move(finish);
  c.choices.push_back(std::move(choice));
  return c;
}

// Follows the shape of a streamed tool call: the fragment that opens it carries ID, type and name,
// and later ones carry the index and more arguments. The type is therefore left empty when there
// is no ID.
llm::SSEChunk toolFragment(int64_t index, std::string id, std::string name, std::string arguments) {
  llm::SSEChunk c = chunk("");
  c.choices[0].delta.tool_calls.push_back(
      {.index = index, .id = std::move(id), .type = id.empty() ? "" : "function", .function = {std::move(name), std::move(arguments)}});
  return c;
}

class AccumulatorTest : public ::testing::Test {
 protected:
  std::vector<std::pair<std::string, Json>> events;
  // Moved by hand and read through the clock given to acc, so durations are exact and no test has
  // to sleep.
  Clock::time_point now{};
  StreamAccumulator acc{"conv", [this](const std::string& type, Json content) { events.emplace_back(type, std::move(content)); },
                        [this] { return now; }};
};

TEST_F(AccumulatorTest, CharacterSplitOverChunksIsSentWhole) {
  const std::string euro = "\xE2\x82\xAC";
  // The euro sign is three bytes. Two of them end this chunk, so "price " goes out alone and the
  // two bytes wait for the third.
  ASSERT_TRUE(acc.onChunk(chunk("price " + euro.substr(0, 2))));
  ASSERT_TRUE(acc.onChunk(chunk(euro.substr(2) + "5")));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (std::pair<std::string, Json>{"token", "price "}));
  EXPECT_EQ(events[1], (std::pair<std::string, Json>{"token", euro + "5"}));
  EXPECT_EQ(acc.answerText, "price " + euro + "5");
}

TEST_F(AccumulatorTest, ReasoningTimeRunsFromFirstThoughtToFirstAnswerPiece) {
  ASSERT_TRUE(acc.onChunk(chunk("", "Let me think")));
  now += std::chrono::milliseconds(2500);
  ASSERT_TRUE(acc.onChunk(chunk("", " more")));
  now += std::chrono::milliseconds(500);
  ASSERT_TRUE(acc.onChunk(chunk("Answer")));
  // The first answer piece came after 2500 + 500 ms, so the reasoning time stays at 3.0 seconds
  // and this pause adds nothing.
  now += std::chrono::seconds(10);
  ASSERT_TRUE(acc.onChunk(chunk("", "", "stop")));
  EXPECT_DOUBLE_EQ(acc.storedThinkingDuration(), 3.0);
  EXPECT_EQ(acc.reasoningText, "Let me think more");
  EXPECT_EQ(events.front().first, "thinking");
  EXPECT_EQ(acc.finishReason, "stop");
}

TEST_F(AccumulatorTest, ToolCallsAreJoinedFromFragments) {
  ASSERT_TRUE(acc.onChunk(toolFragment(0, "call_1", "search", "{\"que")));
  ASSERT_TRUE(acc.onChunk(toolFragment(0, "", "", "ry\":\"x\"}")));
  ASSERT_TRUE(acc.onChunk(toolFragment(1, "", "", "{\"lost\":1}")));  // no ID at an unknown index
  ASSERT_TRUE(acc.onChunk(chunk("", "", "tool_calls")));
  // The two fragments at index 0 are joined by plain concatenation into one JSON text. The one at
  // index 1 opened no call, so a single call is left.
  auto calls = acc.toolCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "call_1");
  EXPECT_EQ(calls[0].function.arguments, "{\"query\":\"x\"}");
  EXPECT_TRUE(acc.wantsTools());
}

TEST_F(AccumulatorTest, ChunkWithoutChoicesOnlyTakesUsageAndID) {
  llm::SSEChunk usage{.id = "chatcmpl-9", .usage = llm::SSEUsage{.prompt_tokens = 321}};
  ASSERT_TRUE(acc.onChunk(usage));
  EXPECT_EQ(acc.promptTokens, 321);
  EXPECT_EQ(acc.completionID, "chatcmpl-9");
  EXPECT_TRUE(acc.empty());
  EXPECT_TRUE(events.empty());
}

TEST_F(AccumulatorTest, AnswerOverTheLimitBreaksTheStream) {
  acc.answerText.assign(kMaxAnswerBytes, 'x');
  // The text is exactly at the limit here, which still passes. It then stands one byte above, and
  // the next piece is refused.
  ASSERT_TRUE(acc.onChunk(chunk("y")));  // the limit is checked before a piece is added
  auto refused = acc.onChunk(chunk("z"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kAnswerTooLong));
  EXPECT_EQ(refused.error().message(), "response exceeds maximum buffer size (10MB)");
}

TEST_F(AccumulatorTest, NextCallKeepsReasoningAndRemembersItsTime) {
  ASSERT_TRUE(acc.onChunk(chunk("", "first thoughts")));
  now += std::chrono::seconds(4);
  // The clock stands still from here to the reset, so the saved time is the 4 seconds between the
  // first thought and this tool call.
  ASSERT_TRUE(acc.onChunk(toolFragment(0, "call_1", "search", "{}")));
  ASSERT_TRUE(acc.onChunk(chunk("", "", "tool_calls")));
  acc.resetForNextCall();
  EXPECT_TRUE(acc.toolCalls().empty());
  EXPECT_TRUE(acc.finishReason.empty());
  EXPECT_EQ(acc.savedThinking, "first thoughts");
  EXPECT_DOUBLE_EQ(acc.savedThinkingDuration, 4.0);
  ASSERT_TRUE(acc.onChunk(chunk("final", "", "stop")));
  // No reasoning in this request: the stored time is the earlier one.
  EXPECT_DOUBLE_EQ(acc.storedThinkingDuration(), 4.0);
  EXPECT_EQ(acc.reasoningText, "first thoughts");
}

TEST(ClampDuration, OutsideAnHourIsZero) {
  EXPECT_EQ(clampDuration(-1), 0);
  EXPECT_EQ(clampDuration(3600), 3600);
  // Anything above an hour becomes 0, not 3600; the hour itself is still accepted.
  EXPECT_EQ(clampDuration(3600.5), 0);
}

}  // namespace
}  // namespace quenlo::chat
