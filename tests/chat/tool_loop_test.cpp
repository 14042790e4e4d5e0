// The tool loop against a scripted engine, for the replies a real model may give and the
// stand-in never does: malformed arguments, a tool that was not offered, a call when no tool was
// offered, and a stall in a later round; and the tool box's calls beside the search: run, shown,
// stored with the answer and exported, and ended by a stop while one waits for the user.
#include <atomic>

#include "support/local_server.h"
#include "turn_fixture.h"

namespace quenlo::chat::testing {
namespace {

using quenlo::testing::LocalServer;

constexpr std::string_view kIterationLimitNotice = "\n\n[工具调用已达最大轮次限制，部分搜索结果可能未完全处理]";

// Answers the chat requests of a turn with scripted replies in order, the last one again once
// they run out.
class ScriptedEngine {
 public:
  struct Reply {
    std::string events;   // server-sent events
    bool stalls = false;  // after them the stream stays open and silent until the engine stops
  };

  explicit ScriptedEngine(std::vector<Reply> replies) : replies_(std::move(replies)) {
    server_.on_post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
      const Reply& reply = replies_[std::min(served_++, replies_.size() - 1)];
      if (!reply.stalls) {
        res.set_content(reply.events, "text/event-stream");
        return;
      }
      res.set_chunked_content_provider("text/event-stream", [this, &reply](size_t, httplib::DataSink& sink) {
        sink.write(reply.events.data(), reply.events.size());
        while (!server_.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return false;
      });
    });
    server_.start();
  }

  std::string url() const { return server_.url(); }

  // The body of every chat request, in order.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> bodies;
    for (const auto& request : server_.requests()) bodies.push_back(nlohmann::json::parse(request.body));
    return bodies;
  }

 private:
  const std::vector<Reply> replies_;
  std::atomic<size_t> served_ = 0;
  LocalServer server_;  // last: stops before the replies go
};

std::string sseEvent(const Json& delta, std::optional<std::string> finishReason = std::nullopt) {
  Json choice{{"index", 0}, {"delta", delta}, {"finish_reason", finishReason ? Json(*finishReason) : Json()}};
  return "data: " + Json{{"id", "chatcmpl-scripted"}, {"choices", Json::array({choice})}}.dump() + "\n\n";
}

struct Call {
  std::string name;
  std::string arguments;
};

ScriptedEngine::Reply toolCalls(const std::vector<Call>& calls) {
  Json list = Json::array();
  for (size_t i = 0; i < calls.size(); ++i) {
    list.push_back({{"index", i},
                    {"id", "call-" + std::to_string(i)},
                    {"type", "function"},
                    {"function", {{"name", calls[i].name}, {"arguments", calls[i].arguments}}}});
  }
  return {sseEvent({{"tool_calls", list}}) + sseEvent(Json::object(), "tool_calls") + "data: [DONE]\n\n"};
}

ScriptedEngine::Reply answer(const std::string& text) {
  return {sseEvent({{"content", text}}) + sseEvent(Json::object(), "stop") + "data: [DONE]\n\n"};
}

ScriptedEngine::Reply stallAfter(const std::string& text) { return {sseEvent({{"content", text}}), true}; }

const Call kSearchComets{"search", R"({"query":"comets"})"};

// "user,call,tool,assistant,": a tool call shown as "call".
std::string roleList(const std::vector<store::Message>& messages) {
  std::string roles;
  for (const auto& m : messages) roles += (m.Role == "assistant" && !m.ToolCalls.empty() ? "call" : m.Role) + ",";
  return roles;
}

std::vector<nlohmann::json> toolMessagesOf(const nlohmann::json& request) {
  std::vector<nlohmann::json> tools;
  for (const auto& message : request["messages"]) {
    if (message["role"] == "tool") tools.push_back(message);
  }
  return tools;
}

class ToolLoopTest : public ChatTurnTest {
 protected:
  // A model that can call tools, answering with `replies`.
  void useEngine(std::vector<ScriptedEngine::Reply> replies) {
    engine = std::make_unique<ScriptedEngine>(std::move(replies));
    service->UpdateClient(std::make_shared<llm::Client>(engine->url(), ""));
    auto caps = service->GetModelCapabilities();
    caps.tool_call_support = true;
    service->SetModelCapabilities(caps);
    useProvider();
  }

  Status ask(const std::string& text = "find news about comets", const std::string& conversationID = "") {
    return send(text, conversationID, "auto");
  }

  std::unique_ptr<ScriptedEngine> engine;
};

// Rounds whose calls cannot all be searched: the model gets an answer for every call it can
// read, the window sees every search it was told of end, and the turn goes on to its answer.
TEST_F(ToolLoopTest, CallsThatFindNothingStillGetAnAnswer) {
  struct Case {
    std::string label;
    std::vector<Call> calls;
    std::vector<search::SearchResult> hits;
    std::vector<std::string> queries;     // reaching the provider
    std::vector<std::string> handedBack;  // the start of each tool result the model gets
    std::string roles;
  } cases[] = {
      {"malformed arguments", {{"search", R"({"query": "comets)"}}, provider->hits, {},
       {"Error: invalid arguments format. Expected JSON with \"query\" field."}, "user,call,tool,assistant,"},
      // Every call gets its answer, or the next request would be refused for a call left open.
      {"a tool never offered", {{"weather", R"({"city":"Oslo"})"}, kSearchComets}, provider->hits, {"comets"},
       {"<search_results>\n<result>\n<title>Hit one</title>", "Error: there is no tool named \"weather\"."},
       "user,call,tool,call,tool,assistant,"},
      {"nothing found", {kSearchComets}, {}, {"comets"}, {"No results found. Use your own knowledge."}, "user,call,tool,assistant,"},
  };
  for (const auto& c : cases) {
    sink = std::make_shared<RecordingSink>();
    service->SetEventSink(sink);
    provider = std::make_shared<FixedProvider>();
    provider->hits = c.hits;
    useEngine({toolCalls(c.calls), answer("Done.")});

    ASSERT_TRUE(ask()) << c.label;
    auto events = sink->events();
    EXPECT_EQ(countOf(events, "search_start"), 1u) << c.label;
    EXPECT_EQ(countOf(events, "search_result"), 1u) << c.label;
    EXPECT_EQ(folded(events).back(), "done") << c.label;
    EXPECT_EQ(provider->queries(), c.queries) << c.label;

    auto requests = engine->requests();
    ASSERT_EQ(requests.size(), 2u) << c.label;
    auto handedBack = toolMessagesOf(requests[1]);
    ASSERT_EQ(handedBack.size(), c.handedBack.size()) << c.label;
    for (size_t i = 0; i < handedBack.size(); ++i) {
      EXPECT_TRUE(handedBack[i]["content"].get<std::string>().starts_with(c.handedBack[i])) << handedBack[i].dump();
    }

    auto stored = storedMessages(firstConversation());
    EXPECT_EQ(roleList(stored), c.roles) << c.label;
    EXPECT_EQ(stored.back().Content, "Done.") << c.label;
  }
}

// A model that still calls tools when none are offered any more: the answer says the rounds
// ran out.
TEST_F(ToolLoopTest, RoundLimitIsNotedInTheAnswer) {
  useEngine({toolCalls({kSearchComets})});
  ASSERT_TRUE(ask());
  auto requests = engine->requests();
  ASSERT_EQ(requests.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(requests[i].contains("tools")) << i;
  EXPECT_FALSE(requests[3].contains("tools"));
  EXPECT_EQ(provider->queries().size(), 3u);
  EXPECT_EQ(storedMessages(firstConversation()).back().Content, kIterationLimitNotice);
  EXPECT_EQ(folded(sink->events()).back(), "done");
}

TEST_F(ToolLoopTest, StopInALaterRoundKeepsWhatArrivedAndEndsAsAStop) {
  useEngine({toolCalls({kSearchComets}), stallAfter("Partial")});
  auto worker = sendInBackground("find news about comets", "token", "", "auto");
  service->StopGeneration();
  worker.join();
  auto sequence = folded(sink->events());
  EXPECT_EQ(std::vector<std::string>(sequence.end() - 3, sequence.end()),
            (std::vector<std::string>{"token", "assistant_message", "stopped"}));
  EXPECT_EQ(countOf(sink->events(), "done"), 0u);
  auto stored = storedMessages(firstConversation());
  EXPECT_EQ(roleList(stored), "user,call,tool,assistant,");
  EXPECT_EQ(stored.back().Content, "Partial");
}

TEST_F(ToolLoopTest, TimeOutInALaterRoundKeepsWhatArrivedAndReportsIt) {
  useStreamTimeout(std::chrono::milliseconds(1000));
  useEngine({toolCalls({kSearchComets}), stallAfter("Partial")});
  auto asked = ask();
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().message(), "tool call stream timeout");
  auto events = sink->events();
  auto sequence = folded(events);
  EXPECT_EQ(std::vector<std::string>(sequence.end() - 2, sequence.end()),
            (std::vector<std::string>{"assistant_message", "error"}));
  EXPECT_EQ(events.back()["content"], "工具调用生成超时");
  EXPECT_EQ(storedMessages(firstConversation()).back().Content, "Partial");
}

// Search results that would leave too little room for the answer trim the history before the
// next round; the question and the round stay.
TEST_F(ToolLoopTest, LargeResultsTrimTheHistoryBeforeTheNextRound) {
  std::string longChinese;
  for (int i = 0; i < 450; ++i) longChinese += "长";
  auto conversationID = newConversation();
  for (std::string role : {"user", "assistant", "user", "assistant"}) {
    addMessage(conversationID, {.Role = role, .Content = longChinese});
  }
  provider->hits = {{.Title = "Long", .URL = "https://long.example/", .Snippet = longChinese + longChinese}};
  useEngine({toolCalls({kSearchComets}), answer("Done.")});

  ASSERT_TRUE(ask("find news about comets", conversationID));
  auto events = sink->events();
  auto trimmed = std::ranges::find_if(events, [](const Json& e) { return e["type"] == "context_trimmed"; });
  ASSERT_NE(trimmed, events.end());
  EXPECT_EQ((*trimmed)["content"]["reason"], "tool_call_preventive_trim");

  auto requests = engine->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& first = requests[0]["messages"];
  const auto& next = requests[1]["messages"];
  EXPECT_LT(next.size(), first.size() + 2);
  EXPECT_EQ(next.back()["role"], "tool");
  EXPECT_TRUE(std::ranges::any_of(next, [](const auto& m) { return m["content"] == "find news about comets"; }));
  EXPECT_EQ(storedMessages(conversationID).back().Content, "Done.");
}

// A tool box of one tool, "files__read", whose calls end as `finish` makes them; while a call
// runs it waits for `release` or its context (the user's leave, a slow server).
class FakeToolBox : public ToolBox {
 public:
  std::vector<llm::ToolDefinition> definitions() override {
    return {{.type = "function",
             .function = {.name = "files__read",
                          .description = "Reads a file",
                          .parameters = Json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}}};
  }
  ToolStep run(const Context& ctx, const ToolCallRun& call) override {
    ToolStep step{.id = call.callID, .server = "files", .tool = "read", .arguments = Json::parse(call.arguments), .state = "confirm"};
    call.report(step);
    if (waits) {
      while (!ctx.done() && !released) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    step.state = ctx.done() ? "denied" : "done";
    step.result = ctx.done() ? "The call was stopped by the user." : "the file's text";
    step.durationMs = 7;
    step.images = images;
    call.report(step);
    return step;
  }
  std::atomic<bool> waits = false;
  std::atomic<bool> released = false;
  std::vector<ToolImage> images;
};

TEST_F(ToolLoopTest, AToolBoxCallRunsBesideTheSearchIsShownStoredAndExported) {
  auto tools = std::make_shared<FakeToolBox>();
  service->UpdateToolBox(tools);
  useEngine({toolCalls({{"files__read", R"({"path":"notes.txt"})"}}), answer("The notes say so.")});
  ASSERT_TRUE(ask("read my notes"));

  auto requests = engine->requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> offered;
  for (const auto& tool : requests[0]["tools"]) offered.push_back(tool["function"]["name"]);
  EXPECT_EQ(offered, (std::vector<std::string>{"search", "files__read"}));
  const auto handedBack = toolMessagesOf(requests[1]);
  ASSERT_EQ(handedBack.size(), 1u);
  EXPECT_EQ(handedBack[0]["content"], "the file's text");

  std::vector<std::string> states;
  for (const auto& event : sink->events()) {
    if (event["type"] == "tool_step") states.push_back(event["content"]["state"]);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"confirm", "done"}));

  const auto conversationID = firstConversation();
  const auto stored = storedMessages(conversationID);
  const auto steps = parseToolSteps(stored.back().ToolSteps);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].tool, "read");
  EXPECT_EQ(steps[0].arguments, Json({{"path", "notes.txt"}}));
  EXPECT_EQ(steps[0].result, "the file's text");
  const auto markdown = service->ExportConversation(conversationID, "markdown");
  ASSERT_TRUE(markdown);
  EXPECT_NE(markdown->find("### 工具调用\n\n- **files / read**（done，7 ms）"), std::string::npos) << *markdown;
  const auto json = service->ExportConversation(conversationID, "json");
  ASSERT_TRUE(json);
  EXPECT_EQ(nlohmann::json::parse(*json).back()["tool_steps"][0]["result"], "the file's text");
}

TEST_F(ToolLoopTest, AToolsImagesReachAModelThatTakesImagesOnly) {
  for (const bool takesImages : {true, false}) {
    SCOPED_TRACE(takesImages);
    auto tools = std::make_shared<FakeToolBox>();
    tools->images = {{.mimeType = "image/png", .data = "iVBORw0K"}};
    service->UpdateToolBox(tools);
    useEngine({toolCalls({{"files__read", R"({"path":"chart.png"})"}}), answer("A chart.")});
    auto caps = service->GetModelCapabilities();
    caps.image_input = takesImages;
    service->SetModelCapabilities(caps);
    ASSERT_TRUE(ask("show me the chart"));

    const auto requests = engine->requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& last = requests[1]["messages"].back();
    if (takesImages) {
      ASSERT_EQ(last["role"], "user") << last.dump();
      EXPECT_EQ(last["content"][1]["image_url"]["url"], "data:image/png;base64,iVBORw0K");
    } else {
      EXPECT_EQ(last["role"], "tool") << "the images are only shown";
    }
    EXPECT_EQ(parseToolSteps(storedMessages(firstConversation()).back().ToolSteps)[0].images.size(), 1u);
  }
}

TEST_F(ToolLoopTest, AStopWhileAToolWaitsEndsTheTurnAndKeepsTheStep) {
  auto tools = std::make_shared<FakeToolBox>();
  tools->waits = true;
  service->UpdateToolBox(tools);
  useEngine({toolCalls({{"files__read", R"({"path":"notes.txt"})"}}), answer("never asked for")});
  auto worker = sendInBackground("read my notes", "tool_step", "", "off");
  service->StopGeneration();
  worker.join();
  EXPECT_EQ(folded(sink->events()).back(), "stopped");
  EXPECT_EQ(engine->requests().size(), 1u) << "the model is not asked again after a stop";
  const auto steps = parseToolSteps(storedMessages(firstConversation()).back().ToolSteps);
  ASSERT_EQ(steps.size(), 1u) << "the step shown is kept";
  EXPECT_EQ(steps[0].state, "denied");
}

}  // namespace
}  // namespace quenlo::chat::testing
