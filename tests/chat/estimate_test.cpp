// Token estimates, the engine's overflow report and conversation titles: pure text rules.
#include <gtest/gtest.h>

#include "chat/context_error.h"
#include "chat/title.h"
#include "chat/token_estimate.h"

namespace quenlo::chat {
namespace {

using llm::ChatMessage;
using llm::ContentPart;

TEST(EstimateTest, TextsPieceByPiece) {
  struct Case {
    std::string text;
    int64_t tokens;
  } cases[] = {
      {"你好", 4},                         // 2 per Chinese character
      {"hello", 1},                        // a word
      {"", 0},
      {"abc你", 3},                        // each run counts its own way
      {"\xE3\x90\x80", 2},                // U+3400, extension A
      {"internationalisation", 3},         // 20 letters, 8 a token
      {"see 2024, ok?", 1 + 4 + 1 + 1 + 1},  // the blank before a word is free; digits count one each
      {"a  b\n", 1 + 1 + 1 + 1},           // a run of blanks, and a line end, count
      {"héllo", 3},                        // a letter outside ASCII counts on its own
      {"\xFF\xFE", 2},                     // bytes of no character count one each
  };
  for (const auto& c : cases) EXPECT_EQ(estimateTextTokens(c.text), c.tokens) << c.text;
}

// The engine's count scales later estimates both ways, within its bounds.
TEST(EstimateTest, CalibrationFollowsTheEngineBothWays) {
  struct Case {
    TokenCalibration calibration;
    int64_t estimate, calibrated;
  } cases[] = {
      {{}, 80, 80},           // no count yet
      {{200, 100}, 50, 100},  // the engine counts twice as many
      {{50, 100}, 80, 40},    // the engine counts half: corrected down too
      {{10, 100}, 80, 40},    // a tenth: no further than half
      {{1000, 100}, 10, 30},  // ten times: no further than three times
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.calibration.apply(c.estimate), c.calibrated) << c.calibration.promptTokens << "/" << c.calibration.estimatedTokens;
  }
}

TEST(EstimateTest, StoredMessages) {
  store::Message chinese{.Content = "你好"};
  store::Message english{.Content = "hello"};
  store::Message empty;
  store::Message oneImage{.Images = R"(["data:image/png;base64,AAAA"])"};
  store::Message notJson{.Attachments = "garbage"};
  store::Message video{.Attachments = "{broken video"};
  // Each field counts on its own.
  store::Message details{.Content = "你", .ThinkingContent = "abc"};
  EXPECT_EQ(estimateMessageTokens(&chinese), 14);
  EXPECT_EQ(estimateMessageTokens(&english), 11);
  EXPECT_EQ(estimateMessageTokens(&empty), 11);
  EXPECT_EQ(estimateMessageTokens(nullptr), 0);
  EXPECT_EQ(estimateMessageTokens(&oneImage), 7000 + 10);
  EXPECT_EQ(estimateMessageTokens(&notJson), 1500 + 10);
  EXPECT_EQ(estimateMessageTokens(&video), 5000 + 10);
  EXPECT_EQ(estimateMessageTokens(&details), 2 + 1 + 10);
}

TEST(EstimateTest, RequestMessages) {
  ChatMessage text = llm::NewTextMessage("user", "hello");
  ChatMessage parts{.role = "user",
                    .content = std::vector<ContentPart>{{.type = "image_url"},
                                                        {.type = "text", .text = "你好"},
                                                        {.type = "input_audio"}}};
  ChatMessage generic{.role = "user", .content = llm::Json::parse(
      R"([{"type":"image_url"},{"type":"text","text":"hello"},{"type":"text","text":"ignored"}])")};
  ChatMessage call{.role = "assistant", .content = std::string(), .tool_calls = {{.id = "a", .type = "function"}}};
  EXPECT_EQ(estimateChatMessageTokens(text), 11);
  EXPECT_EQ(estimateChatMessageTokens(parts), 4 + 3500 + 500 + 10);
  EXPECT_EQ(estimateChatMessageTokens(generic), 1 + 3500 + 10);
  auto encoded = llm::Json(call.tool_calls[0]).dump();
  EXPECT_EQ(estimateChatMessageTokens(call), estimateTextTokens(encoded) + 10);
  EXPECT_EQ(estimateMessagesTokens({text, text}), 22);
}

TEST(EstimateTest, Attachments) {
  struct Case {
    std::string type, data;
    int64_t tokens;
  } cases[] = {
      {"text", "hello", 21}, {"TEXT", "", 0},     {"pdf", std::string(4000, 'A'), 1145},
      {"pdf", "", 0},        {"audio", "", 500},  {"Image", "x", 3500},
      {"video", "", 5000},   {"zip", "data", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(EstimateAttachmentTokensWithData(c.type, c.data), c.tokens) << c.type;
  EXPECT_EQ(estimateAttachmentTokensFromJSON(R"([{"type":"image","data":"x"},{"type":"text","data":"hello"}])"),
            3500 + 21);
  EXPECT_EQ(estimateAttachmentTokensFromJSON(""), 0);
  EXPECT_EQ(estimateAttachmentTokensFromJSON("not json, mentions AUDIO"), 500);
}

TEST(ExceedContextTest, ParsesEngineBodies) {
  struct Case {
    std::string text;
    // Prompt tokens first, then context size. A 0 stands for a number that could not be read, and
    // the overflow is still reported.
    std::optional<std::pair<int64_t, int64_t>> numbers;  // nullopt: not an overflow
  } cases[] = {
      // Captured from a real engine, as the client wraps it.
      {R"(unexpected status code 400: {"error":{"code":400,"message":"request (2130 tokens) exceeds the available context size (2048 tokens), try increasing it","type":"exceed_context_size_error","n_prompt_tokens":2130,"n_ctx":2048}})",
       std::pair{2130, 2048}},
      {R"(exceed_context_size_error "n_prompt_tokens": 5000, "n_ctx": 4096)", std::pair{5000, 4096}},
      {"request (5000 tokens) exceeds available context size (4096 tokens)", std::pair{5000, 4096}},
      {"context size exceeded", std::pair{0, 0}},
      // n_ctx_train is another key; the parenthesised form supplies the size.
      {"exceed_context_size_error n_ctx_train=9 available context size (4096 tokens)", std::pair{0, 4096}},
      {"exceed_context_size_error n_prompt_tokens=99999999999999999999", std::pair{0, 0}},
      {"unexpected status code 500: model crashed", std::nullopt},
  };
  for (const auto& c : cases) {
    Error error(c.text);
    // The number of twenty nines does not fit in 64 bits and must come out as 0 instead of failing
    // the parse.
    auto info = ParseExceedContextError(&error);
    ASSERT_EQ(info.has_value(), c.numbers.has_value()) << c.text;
    if (!info) continue;
    EXPECT_TRUE(info->Exceeded);
    EXPECT_EQ(info->PromptTokens, c.numbers->first) << c.text;
    EXPECT_EQ(info->ContextSize, c.numbers->second) << c.text;
  }
  EXPECT_FALSE(ParseExceedContextError(nullptr));
}

TEST(TitleTest, Rules) {
  std::string letters60(60, 'a');
  // Position j = 45 (the 46th character) is a blank; no other cut in positions 41..51.
  std::string blankAt45 = std::string(45, 'b') + " " + std::string(14, 'c');
  std::string blankAt30 = std::string(30, 'd') + " " + std::string(29, 'e');
  std::string chinese = "请";
  // With the first character this makes 48. The comma that follows lies in the range where a cut
  // is taken, so the title ends before it and the comma is left out.
  for (int i = 0; i < 47; ++i) chinese += "字";
  chinese += "，后面还有很多很多内容";  // the comma is character 49 (j = 48)
  std::string chineseTitle = "请";
  for (int i = 0; i < 47; ++i) chineseTitle += "字";
  struct Case {
    std::string text, title;
  } cases[] = {
      {"你好", "你好"},
      {"  hello\nworld  ", "hello\nworld"},
      {"？？？", "新对话"},
      {"!!!", "新对话"},
      {"   ", "新对话"},
      {letters60, std::string(50, 'a') + "…"},
      {blankAt45, std::string(45, 'b') + "…"},
      {blankAt30, blankAt30.substr(0, 50) + "…"},  // a cut before position 40 is not taken
      {chinese, chineseTitle + "…"},
      {std::string(50, 'x'), std::string(50, 'x')},
  };
  // Exactly 50 characters stay as they are, without an ellipsis. Texts of only punctuation or
  // blanks get the default title.
  for (const auto& c : cases) EXPECT_EQ(generateConversationTitle(c.text), c.title) << c.text;
}

}  // namespace
}  // namespace quenlo::chat
