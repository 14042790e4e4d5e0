// Trimming, tool-call pair removal, compression and the answer budget.
#include <gtest/gtest.h>

#include "chat/context_fit.h"
#include "chat/summarizer.h"
#include "chat/token_estimate.h"

namespace quenlo::chat {
namespace {

using llm::ChatMessage;

ChatMessage msg(std::string role, std::string text = "x") { return llm::NewTextMessage(std::move(role), std::move(text)); }
ChatMessage callingAssistant() {
  ChatMessage m = msg("assistant", "");
  m.tool_calls = {{.id = "c1", .type = "function", .function = {"search", "{}"}}};
  return m;
}

// Roles in order, with "call" for an assistant message with tool calls.
std::string roles(const std::vector<ChatMessage>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (!out.empty()) out += ",";
    out += m.role == "assistant" && !m.tool_calls.empty() ? "call" : m.role;
  }
  return out;
}

std::vector<ChatMessage> build(const std::string& roleList, const std::string& text = "x") {
  std::vector<ChatMessage> out;
  size_t start = 0;
  while (start <= roleList.size()) {
    auto end = roleList.find(',', start);
    auto role = roleList.substr(start, end == std::string::npos ? std::string::npos : end - start);
    out.push_back(role == "call" ? callingAssistant() : msg(role, text));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

TEST(CleanToolCallPairsTest, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"tool,tool,user,assistant", "user,assistant"},
      {"user,call,tool,assistant", "user,call,tool,assistant"},
      {"user,call,user", "user,user"},            // the call's result is gone
      {"user,call,assistant", "user,assistant"},
      {"user,call", "user"},                      // the list ends before a result
      {"user,call,call,tool", "user,call,tool"},  // re-examined at the same position
      {"user,tool,assistant", "user,tool,assistant"},  // tool messages inside stay
  };
  for (const auto& c : cases) EXPECT_EQ(roles(cleanToolCallPairs(build(c.in))), c.out) << c.in;
}

TEST(TrimMessagesToFitTest, KeepsWhatFits) {
  auto fits = build("system,user,assistant,user");
  EXPECT_EQ(roles(TrimMessagesToFit(fits, 4096, 512)), "system,user,assistant,user");
  auto two = build("user,user", std::string(30000, 'a'));
  EXPECT_EQ(TrimMessagesToFit(two, 100, 0).size(), 2u);

  // 100 punctuation marks = 100 tokens + 10 per message; the budget 250 holds system and last only.
  auto big = build("system,user,assistant,user", std::string(100, '!'));
  EXPECT_EQ(roles(TrimMessagesToFit(big, 250, 0)), "system,user");
  // The budget 400 also holds the newest middle message, an assistant answer, which may not
  // open the history.
  EXPECT_EQ(roles(TrimMessagesToFit(big, 400, 0)), "system,user");
  EXPECT_EQ(roles(TrimMessagesToFit(big, 500, 0)), "system,user,assistant,user");
  // System and last alone overflow: both are still given.
  EXPECT_EQ(roles(TrimMessagesToFit(big, 100, 0)), "system,user");
  // Budget floor of 100 tokens.
  EXPECT_EQ(roles(TrimMessagesToFit(big, 50, 1000)), "system,user");

  // References after the system prompt go before the history does, and only when they do not fit.
  auto referenced = build("system,system,user,assistant,user", std::string(100, '!'));
  EXPECT_EQ(roles(TrimMessagesToFit(referenced, 400, 0)), "system,system,user");
  EXPECT_EQ(roles(TrimMessagesToFit(referenced, 250, 0)), "system,user");
}

TEST(TrimMessagesToFitTest, BringsBackTheNewestUserMessage) {
  auto messages = build("system,user,call,tool", std::string(100, '!'));
  messages[1].content = std::string("the question");
  auto trimmed = TrimMessagesToFit(messages, 250, 0);
  ASSERT_EQ(roles(trimmed), "system,user,tool");
  EXPECT_EQ(trimmed[1].ContentString(), "the question");
}

TEST(CompressContextTest, SlidingWindowBySize) {
  struct Case {
    int64_t contextSize;
    size_t kept;
  } cases[] = {{16384, 12}, {4096, 6}, {0, 6}, {8192, 6}, {8193, 12}, {32767, 12}, {32768, 20}};
  std::string roleList = "system";
  for (int i = 0; i < 15; ++i) roleList += ",user,assistant";
  for (const auto& c : cases) {
    auto result = CompressContext(build(roleList), c.contextSize, "", {}, {});
    EXPECT_EQ(result.messages.size(), c.kept + 1) << c.contextSize;
    EXPECT_EQ(result.trimmedCount, static_cast<int64_t>(30 - c.kept)) << c.contextSize;
    EXPECT_FALSE(result.summaryInserted);
  }
}

TEST(CompressContextTest, InsertsSummaryAndStartsAtAUserMessage) {
  // The window of 6 starts with an assistant answer whose question fell out: it goes too.
  auto result = CompressContext(build("system,user,assistant,user,call,tool,assistant,user"), 4096,
                                "earlier talk", {}, {});
  EXPECT_TRUE(result.summaryInserted);
  EXPECT_EQ(roles(result.messages), "system,system,user,call,tool,assistant,user");
  EXPECT_EQ(result.messages[1].ContentString(), std::string(kSummaryMessagePrefix) + "earlier talk");

  auto noSystem = CompressContext(build("assistant,user,assistant,tool,assistant,user,assistant,user"), 4096, "", {}, {});
  EXPECT_EQ(roles(noSystem.messages), "user,assistant,user");
}

TEST(CompressContextTest, ToolRoundsNeverPushOutTheQuestion) {
  // Four search rounds fill the window of 6; the question stays, and a result whose call fell
  // out of the window does not reach the model alone.
  auto result = CompressContext(build("system,user,call,tool,call,tool,call,tool,call,tool,assistant"), 4096, "", {}, {});
  EXPECT_EQ(roles(result.messages), "system,user,call,tool,call,tool,assistant");
  EXPECT_EQ(result.trimmedCount, 4);
}

TEST(MaxTokensTest, Table) {
  struct Case {
    int64_t contextSize, estimate, expected;
  } cases[] = {{4096, 3900, 512}, {65536, 1000, 16384}, {8192, 2000, 6192}, {0, 1000, 3096}, {-5, 0, 4096}};
  for (const auto& c : cases) EXPECT_EQ(maxTokensFor(c.contextSize, c.estimate), c.expected);
  EXPECT_EQ(answerReserve(2048), 512);
  EXPECT_EQ(answerReserve(8192), 819);
}

}  // namespace
}  // namespace quenlo::chat
