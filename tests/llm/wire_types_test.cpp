// The wire forms and the UTF-8 rules of streamed text.
#include <gtest/gtest.h>

#include "llm/wire_types.h"

namespace quenlo::llm {
namespace {

TEST(WireTypes, RequestOmitsEmptyValuesAndUsesTheEngineKeys) {
  ChatCompletionRequest request{.model = "m", .messages = {NewTextMessage("user", "hi")}};
  // Whole texts are compared, so the order of the keys counts. It is not alphabetical, which means
  // Json has to keep the order in which members are written. The stream flag is written even when
  // false, unlike the members left empty.
  EXPECT_EQ(Json(request).dump(), R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false})");

  request.reasoning_budget = 512;
  request.reasoning_control = true;
  request.lora = {{.id = 0, .scale = 0.5}};
  // The tool's type is not set here, yet "function" is expected in the output, so it comes from
  // the default. The empty object for the parameters must be written as {} and not dropped.
  request.tools = {{.function = {.name = "search", .description = "d", .parameters = Json::object()}}};
  auto j = Json(request);
  // The key differs from the member's name: reasoning_budget goes out as reasoning_budget_tokens,
  // and the member's own name must not appear beside it.
  EXPECT_EQ(j["reasoning_budget_tokens"], 512);
  EXPECT_FALSE(j.contains("reasoning_budget"));
  EXPECT_EQ(j["reasoning_control"], true);
  EXPECT_EQ(j["lora"].dump(), R"([{"id":0,"scale":0.5}])");
  EXPECT_EQ(j["tools"][0].dump(), R"({"type":"function","function":{"name":"search","description":"d","parameters":{}}})");
}

TEST(WireTypes, MessagesWriteNullContentAndPartsInOrder) {
  // No content is set, and it must be written as null instead of being left out. The arguments are
  // a text that holds JSON, not an object, which is why their quotes are escaped in the output.
  ChatMessage assistant{.role = "assistant", .tool_calls = {{.index = 0, .id = "call_1", .type = "function",
                                                             .function = {"search", R"({"q":"x"})"}}}};
  EXPECT_EQ(Json(assistant).dump(),
            R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"search","arguments":"{\"q\":\"x\"}"}}]})");

  // The parts come as text, then images, then audio. Parts that are not text still carry an empty
  // "text" member.
  auto multimodal = NewMultimodalMessage("user", "look", {"data:image/png;base64,AA"}, {{"UklG", "wav"}});
  EXPECT_EQ(Json(multimodal)["content"].dump(),
            R"([{"type":"text","text":"look"},{"type":"image_url","text":"","image_url":{"url":"data:image/png;base64,AA"}},{"type":"input_audio","text":"","input_audio":{"data":"UklG","format":"wav"}}])");
}

TEST(WireTypes, ContentStringReadsEveryContentForm) {
  // Content can hold a plain text, null, typed parts or raw JSON. Image parts add nothing to the
  // string, and a "text" that is a number reads as empty instead of throwing.
  struct Case { Content content; std::string want; };
  std::vector<Case> cases{
      {std::string("plain"), "plain"},
      {nullptr, ""},
      {std::vector<ContentPart>{{.type = "image_url", .image_url = ImageURL{"u"}}, {.type = "text", .text = "t"}}, "t"},
      {Json::parse(R"([{"type":"image_url"},{"type":"text","text":"generic"}])"), "generic"},
      {Json::parse(R"([{"type":"text","text":5}])"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ChatMessage{.content = c.content}.ContentString(), c.want);
}

TEST(WireTypes, StreamedChunksDecodeTheEnginesShapes) {
  // Null must be accepted for both members: the content reads as an empty text and the finish
  // reason stays unset.
  auto first = Json::parse(R"({"choices":[{"finish_reason":null,"index":0,"delta":{"role":"assistant","content":null}}],"id":"c"})").get<SSEChunk>();
  EXPECT_EQ(first.choices.at(0).delta.ContentString(), "");
  EXPECT_FALSE(first.choices.at(0).finish_reason);

  auto tool = Json::parse(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_9","type":"function","function":{"name":"search","arguments":""}}]},"finish_reason":null}]})").get<SSEChunk>();
  EXPECT_EQ(tool.choices.at(0).delta.tool_calls.at(0).id, "call_9");

  // The chunk with the token counts has an empty list of choices, so code that reads chunks must
  // not take the first choice without looking.
  auto usage = Json::parse(R"({"choices":[],"usage":{"completion_tokens":4,"prompt_tokens":31,"total_tokens":35}})").get<SSEChunk>();
  ASSERT_TRUE(usage.usage);
  EXPECT_EQ(usage.usage->total_tokens, 35);
}

}  // namespace
}  // namespace quenlo::llm
