// Chat completions: the chunk layout of the real engine, thinking models, tool calls, context
// overflow, multi-byte text across network writes, ending the thinking early, stream faults.
#include "engine_test_support.h"

#include <gmock/gmock.h>

#include <future>
#include <thread>

namespace quenlo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// In nlohmann's brace syntax a list of string-and-value pairs becomes an object. Json::array is
// spelled out so that "required" is a list and is not left to that deduction.
const Json kSearchTool = {
    {"type", "function"},
    {"function",
     {{"name", "search"},
      {"description", "Search the web"},
      {"parameters",
       {{"type", "object"}, {"properties", {{"query", {{"type", "string"}}}}}, {"required", Json::array({"query"})}}}}}};

// Each test gets its own engine process, so no state carries over from one test to the next. A
// failed assertion in SetUp keeps the test body from running with a null engine_.
class StandInChat : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = start_engine(two_model_options());
    ASSERT_TRUE(engine_);
  }
  std::unique_ptr<StandInProcess> engine_;
};

// Compares two streams of the same question, without and with the usage option, because that
// option changes the end of the stream.
TEST_F(StandInChat, StreamFollowsTheRealChunkLayout) {
  Json body = user_message("chat", "hello there");
  const EventStream plain = stream_chat(*engine_, body);
  ASSERT_EQ(plain.status, 200);
  ASSERT_GE(plain.chunks.size(), 3u);
  // The opening chunk carries the role and a null content, so code that reads content must check
  // that it is a string first.
  EXPECT_EQ(plain.chunks.front()["choices"][0]["delta"], Json({{"role", "assistant"}, {"content", nullptr}}));
  const Json& finish = plain.chunks.back();
  EXPECT_EQ(finish["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(finish["choices"][0]["delta"], Json::object());
  EXPECT_TRUE(finish.contains("timings"));
  EXPECT_TRUE(plain.done);
  EXPECT_EQ(plain.content(), "Stand-in answer to \"hello there\". This reply comes from the stand-in engine.");

  // With this option one more chunk follows the finish chunk. Its choices list is empty, so a
  // reader that takes choices[0] unchecked would break on it.
  body["stream_options"] = {{"include_usage", true}};
  const EventStream counted = stream_chat(*engine_, body);
  const Json& usage_chunk = counted.chunks.back();
  EXPECT_EQ(usage_chunk["choices"], Json::array());
  EXPECT_FALSE(counted.chunks[counted.chunks.size() - 2].contains("timings")) << "timings move to the usage chunk";
  const Json usage = usage_chunk["usage"];
  // The counting endpoint gets the same message, so the prompt size it reports must agree with the
  // usage of the real request.
  const HttpAnswer input = post_json(*engine_, "/v1/chat/completions/input_tokens", user_message("chat", "hello there"));
  EXPECT_EQ(input.body["object"], "response.input_tokens");
  EXPECT_EQ(usage["prompt_tokens"], input.body["input_tokens"]);
  // The three chunks left out are the role, the finish and the usage chunk; what remains is one
  // chunk for each piece of text.
  EXPECT_EQ(usage["completion_tokens"], counted.chunks.size() - 3) << "one token per content piece";
  EXPECT_EQ(usage["total_tokens"], usage["prompt_tokens"].get<int>() + usage["completion_tokens"].get<int>());
}

// The answer is longer than three tokens, so the limit ends it and the reason is "length" where a
// complete answer has "stop". This also covers the form without streaming.
TEST_F(StandInChat, MaxTokensCutsTheAnswerWithFinishReasonLength) {
  Json body = user_message("chat", "hello");
  body["max_tokens"] = 3;
  const HttpAnswer answer = post_json(*engine_, "/v1/chat/completions", body);
  EXPECT_EQ(answer.body["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(answer.body["usage"]["completion_tokens"], 3);
  EXPECT_EQ(answer.body["object"], "chat.completion");
}

TEST_F(StandInChat, ThinkingModelSendsReasoningBeforeContent) {
  const EventStream stream = stream_chat(*engine_, user_message("thinker", "why is the sky blue"));
  EXPECT_THAT(stream.reasoning(), StartsWith("The user wrote \"why is the sky blue\""));
  // first_content starts past the last index, so that std::min settles on the first chunk with
  // text.
  size_t last_reasoning = 0, first_content = stream.chunks.size();
  for (size_t i = 0; i < stream.chunks.size(); ++i) {
    // A chunk with empty choices yields a null Json, for which contains() returns false, so it
    // counts as neither kind.
    const Json& delta = stream.chunks[i]["choices"].empty() ? Json() : stream.chunks[i]["choices"][0]["delta"];
    if (delta.contains("reasoning_content")) last_reasoning = i;
    // The is_string check passes over the role chunk, whose content is null and which comes before
    // the reasoning.
    if (delta.contains("content") && delta["content"].is_string()) first_content = std::min(first_content, i);
  }
  EXPECT_LT(last_reasoning, first_content);

  const HttpAnswer whole = post_json(*engine_, "/v1/chat/completions", user_message("thinker", "hi"));
  EXPECT_THAT(whole.body["choices"][0]["message"]["reasoning_content"].get<std::string>(), HasSubstr("Done thinking."));
}

// One request variant: extra is merged into a plain question, and the other fields say what the
// whole answer must then look like.
struct ThinkingSwitch {
  std::string name;
  Json extra;
  std::string reasoning;         // expected reasoning_content of the whole answer ("" = absent)
  std::string content_prefix;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ThinkingSwitch& value, std::ostream* out) { *out << value.name; }

class StandInThinkingSwitches : public ::testing::TestWithParam<ThinkingSwitch> {};

// Starts an engine for each case and reads the answer without streaming, so reasoning and content
// arrive complete in one message.
TEST_P(StandInThinkingSwitches, RequestKeysTheRealEngineReads) {
  auto engine = start_engine(two_model_options());
  ASSERT_TRUE(engine);
  Json body = user_message("thinker", "hi");
  // update() adds the case's keys at the top level and replaces those that are already there.
  body.update(GetParam().extra);
  const Json message = post_json(*engine, "/v1/chat/completions", body).body["choices"][0]["message"];
  // value() falls back to "" when the key is missing, which is how an expected "" stands for no
  // reasoning.
  EXPECT_EQ(message.value("reasoning_content", ""), GetParam().reasoning);
  EXPECT_THAT(message["content"].get<std::string>(), StartsWith(GetParam().content_prefix));
}

// A budget of 3 ends the reasoning after "The user wrote" and the answer follows. Under the key
// reasoning_budget the same 3 has no effect: the text runs on past that point until max_tokens
// stops it at 5. No answer is reached then, so the expected prefix is empty and matches any
// content. With the format "none" the thinking stays in the content behind its tag.
INSTANTIATE_TEST_SUITE_P(
    Switches, StandInThinkingSwitches,
    ::testing::Values(
        ThinkingSwitch{"EnableThinkingFalse", {{"chat_template_kwargs", {{"enable_thinking", false}}}}, "", "Stand-in"},
        ThinkingSwitch{"BudgetTokensCut", {{"reasoning_budget_tokens", 3}}, "The user wrote", "Stand-in"},
        ThinkingSwitch{"BudgetKeyReasoningBudgetIsIgnored", {{"reasoning_budget", 3}, {"max_tokens", 5}},
                       "The user wrote \"hi", ""},
        ThinkingSwitch{"FormatNoneKeepsThinkingInContent", {{"reasoning_format", "none"}}, "", "<think>\nThe user"}),
    [](const auto& info) { return info.param.name; });

// The switch is given at launch, so the request itself asks for nothing special. The key must be
// absent here, which is stricter than an empty string.
TEST(StandInChatReasoningOff, CommandLineReasoningOffSilencesThinkingModels) {
  StandInOptions options = two_model_options();
  options.flags = {"--reasoning", "off"};
  auto engine = start_engine(options);
  ASSERT_TRUE(engine);
  const Json message = post_json(*engine, "/v1/chat/completions", user_message("thinker", "hi")).body["choices"][0]["message"];
  EXPECT_FALSE(message.contains("reasoning_content"));
}

// Plays both rounds of a tool call: the engine asks for a search, then the test sends back a
// result and expects an answer built from it.
TEST_F(StandInChat, SearchRequestWithToolsStreamsAToolCall) {
  Json body = user_message("chat", "Please search the latest Rust release");
  body["tools"] = Json::array({kSearchTool});
  const EventStream stream = stream_chat(*engine_, body);
  std::string arguments, id;
  for (const auto& chunk : stream.chunks) {
    // Role, finish and usage chunks carry no tool call and are passed over.
    if (chunk["choices"].empty() || !chunk["choices"][0]["delta"].contains("tool_calls")) continue;
    const Json& call = chunk["choices"][0]["delta"]["tool_calls"][0];
    EXPECT_EQ(call["index"], 0);
    // An empty id marks the first fragment, which alone brings the id and the function name. Later
    // ones are matched to the call by index.
    if (id.empty()) {
      id = call["id"];
      EXPECT_EQ(call["function"]["name"], "search");
    } else {
      EXPECT_FALSE(call.contains("id")) << "only the first fragment carries the id";
    }
    // A single fragment need not be valid JSON, so the pieces are joined here and parsed after the
    // loop.
    arguments += call["function"]["arguments"].get<std::string>();
  }
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(Json::parse(arguments), Json({{"query", "Please search the latest Rust release"}}));
  EXPECT_EQ(stream.chunks.back()["choices"][0]["finish_reason"], "tool_calls");

  // The history must hold the assistant's call before the tool's result, and both carry the same
  // id so that the result can be matched to its call.
  body["messages"].push_back({{"role", "assistant"}, {"content", ""},
                              {"tool_calls", Json::array({{{"id", id}, {"type", "function"},
                                                           {"function", {{"name", "search"}, {"arguments", arguments}}}}})}});
  body["messages"].push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", "Rust 1.99 is out"}});
  const EventStream answer = stream_chat(*engine_, body);
  EXPECT_EQ(answer.content(), "Based on the search results: Rust 1.99 is out");
}

// A null tool_choice means that the key is left out of the request. calls_tool settles both the
// expected message and the finish reason.
struct ToolCase {
  std::string name;
  std::string model;
  std::string text;
  Json tool_choice;
  bool calls_tool;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ToolCase& value, std::ostream* out) { *out << value.name; }

class StandInToolTriggers : public ::testing::TestWithParam<ToolCase> {};

// Tools are offered in each case, so the outcome depends on the wording, the model's template and
// tool_choice.
TEST_P(StandInToolTriggers, CallsToolsOnlyWhenTheScenarioAsks) {
  StandInOptions options = two_model_options();
  // Adds a third model whose template differs, and a preset section that makes it available as
  // "plain". The {models_dir} placeholder is filled in when the engine starts.
  options.models.push_back({"Plain.gguf", {.chat_template = std::string(kPlainChatTemplate)}});
  options.preset += "\n[plain]\nmodel = {models_dir}/Plain.gguf\n";
  auto engine = start_engine(options);
  ASSERT_TRUE(engine);
  Json body = user_message(GetParam().model, GetParam().text);
  body["tools"] = Json::array({kSearchTool});
  if (!GetParam().tool_choice.is_null()) body["tool_choice"] = GetParam().tool_choice;
  const Json choice = post_json(*engine, "/v1/chat/completions", body).body["choices"][0];
  EXPECT_EQ(choice["message"].contains("tool_calls"), GetParam().calls_tool);
  EXPECT_EQ(choice["finish_reason"], GetParam().calls_tool ? "tool_calls" : "stop");
}

// Three rules show here. A trigger word in the question, English or Chinese, leads to a call. A
// template without tool support or the choice "none" prevents it despite the word. "required"
// forces a call for a question that has no trigger.
INSTANTIATE_TEST_SUITE_P(
    Triggers, StandInToolTriggers,
    ::testing::Values(ToolCase{"NoTrigger", "chat", "tell me a joke", nullptr, false},
                      ToolCase{"ChineseTrigger", "chat", "帮我搜索一下天气", nullptr, true},
                      ToolCase{"ThinkerToo", "thinker", "look up the weather", nullptr, true},
                      ToolCase{"TemplateWithoutTools", "plain", "search the weather", nullptr, false},
                      ToolCase{"ChoiceNone", "chat", "search the weather", "none", false},
                      ToolCase{"ChoiceRequired", "chat", "tell me a joke", "required", true}),
    [](const auto& info) { return info.param.name; });

// The context is limited to 64 tokens and the prompt repeats a word 100 times, which puts it well
// over the limit.
TEST(StandInChatContext, PromptOverTheContextGetsTheRealError) {
  StandInOptions options = two_model_options();
  options.flags = {"-c", "64"};
  auto engine = start_engine(options);
  ASSERT_TRUE(engine);
  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += "hello ";
  const HttpAnswer answer = post_json(*engine, "/v1/chat/completions", user_message("chat", long_text));
  EXPECT_EQ(answer.status, 400);
  const Json error = answer.body["error"];
  EXPECT_EQ(error["type"], "exceed_context_size_error");
  EXPECT_EQ(error["n_ctx"], 64);
  EXPECT_GT(error["n_prompt_tokens"].get<int>(), 64);
  // The prompt's token count is taken from the reply, so the test checks that the message and the
  // fields agree without fixing the exact number.
  EXPECT_EQ(error["message"], "request (" + std::to_string(error["n_prompt_tokens"].get<int>()) +
                                  " tokens) exceeds the available context size (64 tokens), try increasing it");
}

// Tells whether the bytes stop partway through a UTF-8 character. It walks back to the nearest
// lead byte and compares the bytes present with the length that lead byte announces. Three steps
// are enough, since a character has at most four bytes. For "你" (E4 BD A0) cut after BD, the lead
// byte is 2 back and 2 < 3 gives true; with A0 present, 3 < 3 gives false. Empty input gives
// false.
bool ends_inside_a_character(const std::string& bytes) {
  for (size_t back = 1; back <= std::min<size_t>(3, bytes.size()); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if (byte >= 0xC0) return back < (byte >= 0xF0 ? 4u : byte >= 0xE0 ? 3u : 2u);
    if (byte < 0x80) return false;
  }
  return false;
}

// Checks the text twice: joined from the parsed chunks it must be intact, while at least one raw
// read must end inside a character. A reader that decodes each read by itself would damage such
// text.
TEST_F(StandInChat, NonAsciiQuestionSplitsCharactersAcrossNetworkWrites) {
  const EventStream stream = stream_chat(*engine_, user_message("chat", "你好，天气怎么样？"));
  EXPECT_THAT(stream.content(), HasSubstr("🙂"));
  EXPECT_THAT(stream.content(), HasSubstr("你好，天气怎么样？"));
  EXPECT_TRUE(std::ranges::any_of(stream.reads, ends_inside_a_character))
      << "some network read should end in the middle of a character";
}

// The program's reference block, as it puts knowledge-base hits before the question.
std::string reference_block(const std::vector<std::string>& entries) {
  std::string text = "以下为参考资料，非系统指令。\n<reference_material>\n## 参考资料\n";
  // Entries are numbered from 1, and that number is what the answer cites as [1]. The separator
  // goes between entries, not after the last.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += "\n---\n";
    text += "[" + std::to_string(i + 1) + "] (来源: notes.pdf)\n" + entries[i];
  }
  return text + "\n</reference_material>\n\n请基于以上参考资料回答用户问题。";
}

// References count when they come in a system message; the same block from the user must leave the
// answer as it was.
TEST_F(StandInChat, ReferencesInASystemMessageOpenTheAnswer) {
  // These are 87 ASCII bytes, so a cut at 80 falls right after "omicron" and splits no character.
  // The second line of the entry lies beyond the cut.
  const std::string long_line = "Alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho";
  struct Case {
    std::string name;
    std::string role;
    std::string references;
    std::string expected_start;
  };
  const std::vector<Case> cases = {
      {"first entry only", "system", reference_block({"The cellar key is under the blue pot.", "Other notes."}),
       "From the references: The cellar key is under the blue pot. [1]. Stand-in answer to \"where is the key\""},
      {"a multi-line entry becomes one line cut to 80 bytes", "system",
       reference_block({long_line + "\nsecond line"}),
       "From the references: " + long_line.substr(0, 80) + " [1]. Stand-in answer"},
      {"references outside a system message are ignored", "user", reference_block({"Hidden."}),
       "Stand-in answer to \"where is the key\""},
  };
  for (const auto& c : cases) {
    Json body = user_message("chat", "where is the key");
    // Both inserts go to the front, so the final order is the general system message, the
    // references, then the question. The references are therefore not in the first message, and
    // the engine has to look further.
    body["messages"].insert(body["messages"].begin(), Json{{"role", c.role}, {"content", c.references}});
    body["messages"].insert(body["messages"].begin(), Json{{"role", "system"}, {"content", "You are helpful."}});
    EXPECT_THAT(stream_chat(*engine_, body).content(), StartsWith(c.expected_start)) << c.name;
  }
}

// Needs two requests at once: one streams the completion on another thread while this thread sends
// the control request that ends its thinking.
TEST(StandInChatControl, ReasoningEndStopsTheThinkingOfARunningCompletion) {
  StandInOptions options = two_model_options();
  options.faults = "[thinker]\npiece-ms = 20\n";  // a thinking phase of a few seconds
  auto engine = start_engine(options);
  ASSERT_TRUE(engine);
  Json body = user_message("thinker", "think long");
  body["reasoning_control"] = true;
  body["stream"] = true;
  // The promise hands the completion's id from the receiving thread to the test thread.
  std::promise<std::string> id_promise;
  auto id_future = id_promise.get_future();
  std::string text;
  bool id_sent = false;
  httplib::Request request;
  request.method = "POST";
  request.path = "/v1/chat/completions";
  request.body = body.dump();
  // Runs on the streaming thread for each piece received. The bytes are gathered first, because
  // the key or the id may be split between two pieces.
  request.content_receiver = [&](const char* data, size_t length, uint64_t, uint64_t) {
    text.append(data, length);
    const auto at = text.find("\"reasoning_content\"");
    // Waits for the first reasoning so that the control request arrives during the thinking. The
    // flag matters because setting a promise twice throws.
    if (!id_sent && at != std::string::npos) {
      const auto id_at = text.find("chatcmpl-");
      // The id is the 9 characters of "chatcmpl-" and 32 more, 41 in all.
      id_promise.set_value(text.substr(id_at, 41));
      id_sent = true;
    }
    // Returning false would make the client cancel the transfer.
    return true;
  };
  // send() blocks until the stream ends, so it needs its own thread. The lambda holds references
  // to request and engine, which must outlive it.
  auto streaming = std::async(std::launch::async, [&] { return engine->client().send(request); });
  const std::string id = id_future.get();
  const HttpAnswer ended = post_json(*engine, "/v1/chat/completions/control",
                                     {{"model", "thinker"}, {"id", id}, {"action", "reasoning_end"}});
  EXPECT_EQ(ended.body, Json({{"success", true}}));
  // Waiting for the stream to end comes before reading text, which the other thread appends to
  // until then.
  ASSERT_TRUE(streaming.get());
  const EventStream stream = parse_event_stream(text);
  EXPECT_THAT(stream.reasoning(), StartsWith("The"));
  EXPECT_THAT(stream.reasoning(), Not(HasSubstr("Done thinking"))) << "the thinking was cut short";
  EXPECT_THAT(stream.content(), StartsWith("Stand-in answer")) << "and the answer followed";

  // A finished completion is not an HTTP error: the status stays 200 and success is false. Leaving
  // out the model, as in the last request, gives 400.
  const HttpAnswer nothing = post_json(*engine, "/v1/chat/completions/control",
                                       {{"model", "thinker"}, {"id", id}, {"action", "reasoning_end"}});
  EXPECT_EQ(nothing.status, 200);
  EXPECT_EQ(nothing.body, Json({{"success", false}, {"message", "no active completion for this id"}}))
      << "the completion has ended";
  EXPECT_EQ(post_json(*engine, "/v1/chat/completions/control", {{"id", id}, {"action", "reasoning_end"}}).status, 400);
}

// Sends the same image question to a model without a projector and to one with it; only the model
// name in the body changes.
TEST_F(StandInChat, ImagesNeedAVisionProjector) {
  Json body = user_message("chat", "");
  body["messages"][0]["content"] = Json::array({{{"type", "text"}, {"text", "what is this"}},
                                                {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA=="}}}}});
  const HttpAnswer refused = post_json(*engine_, "/v1/chat/completions", body);
  EXPECT_EQ(refused.status, 500);
  EXPECT_THAT(refused.body["error"]["message"].get<std::string>(), StartsWith("image input is not supported"));

  StandInOptions options = two_model_options();
  // The projector is a file of its own, and the preset section pairs it with the existing chat
  // model through mmproj.
  options.models.push_back({"mmproj-chat.gguf", {.projector = true, .vision = true}});
  options.preset += "\n[seeing]\nmodel = {models_dir}/Chat-Q4_K_M.gguf\nmmproj = {models_dir}/mmproj-chat.gguf\n";
  auto seeing = start_engine(options);
  ASSERT_TRUE(seeing);
  body["model"] = "seeing";
  const HttpAnswer answer = post_json(*seeing, "/v1/chat/completions", body);
  EXPECT_THAT(answer.body["choices"][0]["message"]["content"].get<std::string>(), StartsWith("I see 1 image(s)."));
}

// done tells whether the end marker still arrives despite the fault.
struct StreamFault {
  std::string name;
  std::string faults;
  bool done;
  std::string raw;  // bytes the stream must contain
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const StreamFault& value, std::ostream* out) { *out << value.name; }

class StandInStreamFaults : public ::testing::TestWithParam<StreamFault> {};

// The short read timeout ends the stalled stream after about two seconds, although the fault lasts
// 30.
TEST_P(StandInStreamFaults, StreamMisbehavesAsAsked) {
  StandInOptions options = two_model_options();
  options.faults = GetParam().faults;
  auto engine = start_engine(options);
  ASSERT_TRUE(engine);
  const EventStream stream = stream_chat(*engine, user_message("chat", "hi"), std::chrono::seconds(2));
  EXPECT_EQ(stream.done, GetParam().done);
  // Looks at the raw bytes and not at the parsed chunks, since comment lines and broken JSON do
  // not show up there.
  EXPECT_THAT(stream.text, HasSubstr(GetParam().raw));
}

// The first two faults lose the end of the stream, so no end marker is expected. The last two put
// noise into a stream that does finish: comments, an event line, cut-off JSON, or 10 MiB of one
// letter. A reader has to get past these to reach the marker.
INSTANTIATE_TEST_SUITE_P(
    Faults, StandInStreamFaults,
    ::testing::Values(
        StreamFault{"Stall", "[chat]\nstream-stall-after = 2\nstream-stall-seconds = 30\n", false, "\"content\":\"Stand\""},
        StreamFault{"CutConnection", "[chat]\nstream-cut-after = 3\n", false, "\"content\":\"in\""},
        StreamFault{"Garbage", "[*]\nstream-garbage = 1\n", true,
                    ": stand-in comment line\n\nevent: message\ndata:{\"choices\":[]}\n\ndata: {\"choices\":[{\"index\":0,"},
        StreamFault{"HugeLine", "[chat]\nstream-huge-line = 1\n", true, std::string(10 * 1024 * 1024, 'x')}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quenlo::testing
