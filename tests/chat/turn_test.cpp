// Whole chat turns through the service against the stand-in engine: the events the window
// sees, in order, and what is stored — for answers, stops, failures, regeneration, searches
// before the answer and the search tool loop.
#include <future>

#include "stand_in_process.h"
#include "support/log_capture.h"
#include "turn_fixture.h"

namespace quenlo::chat::testing {
namespace {

using quenlo::testing::GgufFileLayout;
using quenlo::testing::StandInProcess;

// Runs turns against an engine in a process of its own. The order matters: startEngine gives the
// service its client and search chain, useModel then loads a model through that engine, and only
// after both can a turn be answered. A test that replaces the service has to do so before
// startEngine, or the new service has neither client nor chain.
class TurnTest : public ChatTurnTest {
 protected:
  // Starts an engine that offers three models, told apart by their chat templates, with `faults`
  // as the text of its fault settings. A failed assertion in here leaves only this helper, not the
  // test that called it.
  void startEngine(std::string faults = "") {
    GgufFileLayout thinking{.architecture = "qwen3", .chat_template = std::string(quenlo::testing::kThinkingChatTemplate)};
    GgufFileLayout tools{.architecture = "llama", .chat_template = std::string(quenlo::testing::kToolChatTemplate)};
    GgufFileLayout plain{.architecture = "llama", .chat_template = std::string(quenlo::testing::kPlainChatTemplate)};
    auto started = StandInProcess::start({.models = {{"Thinker.gguf", thinking}, {"Tools.gguf", tools}, {"Plain.gguf", plain}},
                                          .faults = std::move(faults)});
    ASSERT_TRUE(started) << started.error();
    // When a test starts a second engine, the earlier one is released here, after its successor is
    // already running.
    engine = std::move(*started);
    service->UpdateClient(std::make_shared<llm::Client>(engine->base_url(), ""));
    useProvider();
  }

  // Loads a model by its file name without the extension, "Plain" for Plain.gguf, and waits until
  // it is ready before the service looks at it. The 20 second context spans both the load and the
  // wait, and the wait has its own limit of 15 seconds.
  void useModel(const std::string& name) {
    auto client = std::make_shared<llm::Client>(engine->base_url(), "");
    auto ctx = Context::background().with_timeout(std::chrono::seconds(20));
    ASSERT_TRUE(client->LoadModel(ctx, name));
    ASSERT_TRUE(client->WaitForModelLoaded(ctx, name, std::chrono::seconds(15)));
    ASSERT_TRUE(service->DetectModelArchitectureForModel(name));
  }

  std::unique_ptr<StandInProcess> engine;
};

TEST_F(TurnTest, NewConversationAnswerIsStreamedStoredAndTitled) {
  startEngine();
  useModel("Thinker");
  ASSERT_TRUE(send("Why is the sky blue?"));
  auto events = sink->events();
  // The number of thinking and token events depends on how the engine cuts its answer, so runs of
  // them are folded before the order is compared.
  EXPECT_EQ(folded(events), (std::vector<std::string>{"conversation_created", "user_message", "thinking", "token",
                                                      "assistant_message", "conversation_updated", "done"}));
  auto conversationID = firstConversation();
  for (const auto& event : events) EXPECT_EQ(event["conversation_id"], conversationID) << event.dump();

  auto messages = storedMessages(conversationID);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Content, "Why is the sky blue?");
  // The engine repeats the question in its answer, which shows that the stored text belongs to
  // this request.
  EXPECT_NE(messages[1].Content.find("Stand-in answer to \"Why is the sky blue?\""), std::string::npos);
  EXPECT_NE(messages[1].ThinkingContent.find("Let me think about it"), std::string::npos);
  EXPECT_GT(messages[1].ThinkingDuration, 0);
  // The title travels in the event just before "done", hence the index counted from the end.
  auto updated = events[events.size() - 2]["content"];
  EXPECT_EQ(updated["title"], "Why is the sky blue?");
  EXPECT_EQ(service->CurrentConvID(), "");  // the ended send clears its registration
}

TEST_F(TurnTest, StopMidStreamKeepsThePartialAnswer) {
  // The engine falls silent for 20 seconds once the answer has begun, which leaves ample time for
  // the stop to arrive in the middle of it.
  startEngine("[*]\nstream-stall-after = 4\nstream-stall-seconds = 20\n");
  useModel("Plain");
  // Returns once a token has reached the window, or after about 10 seconds (2000 polls of 5 ms)
  // without one. The stop below thus meets a stream that has already shown text.
  auto worker = sendInBackground("Tell me a story", "token");
  service->StopGeneration();
  worker.join();
  auto events = sink->events();
  auto sequence = folded(events);
  EXPECT_EQ(std::vector<std::string>(sequence.end() - 2, sequence.end()),
            (std::vector<std::string>{"assistant_message", "stopped"}));
  EXPECT_EQ(countOf(events, "done"), 0u);
  auto messages = storedMessages(firstConversation());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_FALSE(messages[1].Content.empty());
  // Shorter than the engine's full sentence for this question, so the text was really cut off and
  // not completed before the stop.
  EXPECT_LT(messages[1].Content.size(), std::string("Stand-in answer to \"Tell me a story\".").size());
}

TEST_F(TurnTest, StopBeforeAnyTextStoresNothing) {
  // With the stall at 0 the engine sends no text at all, so there is no partial answer to keep.
  startEngine("[*]\nstream-stall-after = 0\nstream-stall-seconds = 20\n");
  useModel("Plain");
  auto worker = sendInBackground("Tell me a story", "user_message");
  // The user_message event comes before any answer; the short wait gives the request time to reach
  // the engine, so that the stop meets a waiting stream.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  service->StopGeneration();
  worker.join();
  // The list is compared unfolded and whole: neither a token nor an assistant_message may appear.
  EXPECT_EQ(types(sink->events()), (std::vector<std::string>{"conversation_created", "user_message", "stopped"}));
  EXPECT_EQ(storedMessages(firstConversation()).size(), 1u);
}

TEST_F(TurnTest, ExceededContextIsTrimmedAndRetriedOnce) {
  startEngine();
  useModel("Plain");  // the engine's context is 4096 tokens; the configuration believes 8192
  auto conversationID = newConversation();
  // A run of blanks costs the engine a token per blank and the estimate one for the run.
  addMessage(conversationID, {.Role = "user", .Content = "wide" + std::string(4500, ' ') + "gap"});
  addMessage(conversationID, {.Role = "assistant", .Content = "noted"});
  std::string chinese;
  for (int i = 0; i < 1200; ++i) chinese += "天";
  addMessage(conversationID, {.Role = "user", .Content = chinese});
  addMessage(conversationID, {.Role = "assistant", .Content = "noted"});

  ASSERT_TRUE(send("hello", conversationID));
  auto events = sink->events();
  auto trimmed = std::ranges::find_if(events, [](const Json& e) { return e["type"] == "context_trimmed"; });
  ASSERT_NE(trimmed, events.end());
  EXPECT_EQ((*trimmed)["content"]["reason"], "exceed_context_size");
  EXPECT_EQ((*trimmed)["content"]["context_size"], 4096);
  EXPECT_GT((*trimmed)["content"]["prompt_tokens"].get<int64_t>(), 4096);
  EXPECT_EQ(folded(events).back(), "done");
  EXPECT_EQ(countOf(events, "error"), 0u);
  EXPECT_NE(storedMessages(conversationID).back().Content.find("Stand-in answer to \"hello\""), std::string::npos);
}

// Detection can miss a reasoning model (a template that says nothing of it): the reasoning it
// streams makes it one, and the window is told, once.
TEST_F(TurnTest, ReasoningInTheStreamMakesTheModelAReasoningModel) {
  startEngine();
  useModel("Thinker");
  auto missed = service->GetModelCapabilities();
  missed.reasoning = false;
  missed.thinking_mode = "none";
  service->SetModelCapabilities(missed);
  service->SetDetectedModelName("Thinker");

  ASSERT_TRUE(send("Why is the sky blue?"));
  auto learned = service->GetModelCapabilities();
  EXPECT_TRUE(learned.reasoning);
  EXPECT_EQ(learned.thinking_mode, "reasoning");
  auto events = sink->events();
  ASSERT_EQ(countOf(events, "model_capabilities"), 1u);
  auto told = std::ranges::find_if(events, [](const Json& e) { return e["type"] == "model_capabilities"; });
  EXPECT_EQ((*told)["content"], Json(learned));

  ASSERT_TRUE(send("And the sea?"));
  EXPECT_EQ(countOf(sink->events(), "model_capabilities"), 1u);
}

// The references an answer was given are stored with it and reach the window with it, also
// when the engine refused the first request and the trimmed retry dropped history for them.
TEST_F(TurnTest, TheAnswerKeepsTheKnowledgeBaseReferencesItWasGiven) {
  startEngine();
  useModel("Plain");  // a context of 4096 tokens; the configuration believes 8192
  useKnowledgeBase({{.ID = "pets_2", .Vector = {1, 0}, .Text = "Hamsters sleep by day.",
                     .Metadata = {{"source", "pets.md"}, {"doc_id", "pets"}, {"chunk_idx", "2"}}}});
  for (const bool refusedFirst : {false, true}) {
    SCOPED_TRACE(refusedFirst ? "after a trimmed retry" : "at once");
    auto conversationID = newConversation();
    if (refusedFirst) {
      // About 5,000 tokens, counted alike by the estimate and the engine: beyond the engine's context.
      std::string words;
      for (int i = 0; i < 5000; ++i) words += " word";
      addMessage(conversationID, {.Role = "user", .Content = words});
      addMessage(conversationID, {.Role = "assistant", .Content = "noted"});
    }
    const size_t seen = sink->events().size();
    ASSERT_TRUE(send("how do hamsters sleep?", conversationID));
    auto events = eventsSince(seen);
    EXPECT_EQ(countOf(events, "context_trimmed"), refusedFirst ? 1u : 0u);

    const auto answer = storedMessages(conversationID).back();
    EXPECT_NE(answer.Content.find("From the references: Hamsters sleep by day. [1]."), std::string::npos) << answer.Content;
    auto sources = parseKnowledgeSources(answer.KnowledgeSources);
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].KnowledgeBase, "default");
    EXPECT_EQ(sources[0].DocumentName, "pets.md");
    EXPECT_EQ(sources[0].DocumentID, "pets");
    EXPECT_EQ(sources[0].ChunkIndex, 2);
    EXPECT_EQ(sources[0].Text, "Hamsters sleep by day.");
    auto shown = std::ranges::find_if(events, [](const Json& e) { return e["type"] == "assistant_message"; });
    ASSERT_NE(shown, events.end());
    EXPECT_EQ((*shown)["content"]["knowledge_sources"], answer.KnowledgeSources);
  }
}

// A stream that stalls, breaks off, or that the engine ends with its own error event: the turn
// ends with an error the page shows (never "done"), and what the user saw is stored.
TEST_F(TurnTest, FailedStreamKeepsWhatTheUserSaw) {
  const std::string engineError = "The model produced output that does not match the expected peg-native format";
  struct Case {
    std::string label;
    std::string faults;
    std::string model = "Plain";
    std::string searchMode = "off";
    std::string question = "Tell me a story";
    std::chrono::milliseconds timeout = std::chrono::seconds(300);
    std::string errorEvent;  // the last event's text, when it is checked
    bool keepsAnswer = true;
  } cases[] = {
      {.label = "stalled", .faults = "[*]\nstream-stall-after = 4\nstream-stall-seconds = 20\n",
       .timeout = std::chrono::milliseconds(1500), .errorEvent = "生成超时，请重试"},
      {.label = "cut", .faults = "[*]\nstream-cut-after = 4\n"},
      {.label = "engine error mid-answer", .faults = "[*]\nstream-error-after = 4\n", .errorEvent = engineError},
      {.label = "engine error before the first word", .faults = "[*]\nstream-error-after = 0\n",
       .errorEvent = engineError, .keepsAnswer = false},
      {.label = "engine error inside a tool call", .faults = "[*]\nstream-error-after = 1\n", .model = "Tools",
       .searchMode = "auto", .question = "search the latest comet news", .errorEvent = engineError,
       .keepsAnswer = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sink = std::make_shared<RecordingSink>();
    SetUp();
    useStreamTimeout(c.timeout);
    startEngine(c.faults);
    useModel(c.model);
    ASSERT_FALSE(send(c.question, "", c.searchMode));
    auto events = sink->events();
    auto sequence = folded(events);
    ASSERT_GE(sequence.size(), 2u);
    EXPECT_EQ(sequence.back(), "error");
    EXPECT_EQ(countOf(events, "done"), 0u);
    EXPECT_EQ(countOf(events, "search_result"), 0u) << "the tool call broken off is not run";
    if (!c.errorEvent.empty()) {
      EXPECT_EQ(events.back()["content"], c.errorEvent);
    }
    auto messages = storedMessages(firstConversation());
    if (c.keepsAnswer) {
      EXPECT_EQ(sequence[sequence.size() - 2], "assistant_message");
      ASSERT_EQ(messages.size(), 2u);
      EXPECT_FALSE(messages[1].Content.empty());
    } else {
      EXPECT_EQ(countOf(events, "assistant_message"), 0u);
      EXPECT_EQ(messages.size(), 1u) << "only the question";
    }
  }
}

TEST_F(TurnTest, AnswerOverTenMebibytesIsAnErrorAndNotStored) {
  // 11,000,000 bytes lie above ten mebibytes, which are 10,485,760, so the limit is reached before
  // the answer ends.
  startEngine("[*]\nanswer-bytes = 11000000\npiece-ms = 0\n");
  useModel("Plain");
  auto sent = send("Say a lot");
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message().find("response exceeds maximum buffer size (10MB)"), std::string::npos);
  auto events = sink->events();
  EXPECT_EQ(folded(events).back(), "error");
  EXPECT_EQ(countOf(events, "assistant_message"), 0u);
  EXPECT_EQ(countOf(events, "done"), 0u);
  // Only the question is left. Unlike a stream that times out or is cut, an answer that grows too
  // long is not kept in part.
  EXPECT_EQ(storedMessages(firstConversation()).size(), 1u);
}

TEST_F(TurnTest, RegenerateReplacesTheAnswer) {
  startEngine();
  useModel("Plain");
  ASSERT_TRUE(send("What is two plus two?"));
  auto conversationID = firstConversation();
  auto before = storedMessages(conversationID);
  ASSERT_EQ(before.size(), 2u);
  // The sink keeps the events of both turns; this count marks where those of the regeneration
  // begin.
  size_t seen = sink->events().size();

  // Takes the ID of the question, not of the answer to be replaced.
  ASSERT_TRUE(service->RegenerateMessage(Context::background(), before[0].ID, "off"));
  auto regenerated = eventsSince(seen);
  // The old answer goes only once the new one is stored.
  EXPECT_EQ(folded(regenerated),
            (std::vector<std::string>{"token", "message_deleted", "assistant_message", "conversation_updated", "done"}));
  auto deleted = std::ranges::find_if(regenerated, [](const Json& e) { return e["type"] == "message_deleted"; });
  ASSERT_NE(deleted, regenerated.end());
  // The content of this event is the bare ID of the removed message, not an object.
  EXPECT_EQ((*deleted)["content"], before[1].ID);
  auto after = storedMessages(conversationID);
  ASSERT_EQ(after.size(), 2u);
  // The question keeps its row, while the new answer is a new message with an ID of its own.
  EXPECT_EQ(after[0].ID, before[0].ID);
  EXPECT_NE(after[1].ID, before[1].ID);
}

// A regeneration that ends before its first word (the engine gone, or refusing the request)
// leaves the question answered as before, and the window, which hid the old answer when the
// user asked for another, is sent it again.
TEST_F(TurnTest, RegenerationThatFailsBeforeItsFirstWordKeepsTheAnswer) {
  startEngine();
  useModel("Plain");
  // The client and model name that work. Each case breaks one of them, so both are put back before
  // the next case asks its question.
  const auto working = service->turnSnapshot();
  struct Case {
    std::string label;
    // Called once the first answer is stored, so that only the regeneration meets the broken
    // engine.
    std::function<void()> breakEngine;
  } cases[] = {
      {"engine down", [&] { service->UpdateClient(std::make_shared<llm::Client>("http://127.0.0.1:1", "")); }},
      {"model refused", [&] { service->SetDetectedModelName("Not-Loaded"); }},
  };
  for (const auto& c : cases) {
    sink = std::make_shared<RecordingSink>();
    service->SetEventSink(sink);
    service->UpdateClient(working.client);
    service->SetDetectedModelName(working.detectedModelName);
    ASSERT_TRUE(send("What is two plus two?")) << c.label;
    auto conversationID = firstConversation();
    auto before = storedMessages(conversationID);
    ASSERT_EQ(before.size(), 2u) << c.label;
    c.breakEngine();
    size_t seen = sink->events().size();

    EXPECT_FALSE(service->RegenerateMessage(Context::background(), before[0].ID, "off")) << c.label;
    auto events = eventsSince(seen);
    EXPECT_EQ(countOf(events, "message_deleted"), 0u) << c.label;
    EXPECT_EQ(countOf(events, "token"), 0u) << c.label;
    auto shown = std::ranges::find_if(events, [](const Json& e) { return e["type"] == "assistant_message"; });
    // Sent again under its old ID, so the window gets back the same message and not a copy.
    ASSERT_NE(shown, events.end()) << c.label;
    EXPECT_EQ((*shown)["content"]["id"], before[1].ID) << c.label;
    auto after = storedMessages(conversationID);
    ASSERT_EQ(after.size(), 2u) << c.label;
    EXPECT_EQ(after[1].ID, before[1].ID) << c.label;
    EXPECT_EQ(after[1].Content, before[1].Content) << c.label;
  }
}

TEST_F(TurnTest, RegenerationStopsWithItsContext) {
  startEngine();
  useModel("Plain");
  ASSERT_TRUE(send("Tell me a story"));
  auto conversationID = firstConversation();
  auto questionID = storedMessages(conversationID).front().ID;
  // Written while the engine runs and after the first answer is complete, so only the regeneration
  // stalls.
  engine->write_faults("[*]\nstream-stall-after = 4\nstream-stall-seconds = 20\n");
  size_t seen = sink->events().size();

  auto caller = Context::background().with_cancel();
  // Written by the worker thread, so it may be read only after the join.
  Status regenerated;
  auto worker = inBackground([&] { regenerated = service->RegenerateMessage(caller, questionID, "off"); }, "token");
  // Cancels the caller's own context instead of calling StopGeneration; the turn has to end in the
  // same way.
  caller.cancel();
  worker.join();
  EXPECT_TRUE(regenerated);  // a stop is not an error
  // Text had arrived before the stop, so the partial answer takes the place of the old one, and
  // the old one is deleted.
  EXPECT_EQ(folded(eventsSince(seen)), (std::vector<std::string>{"token", "message_deleted", "assistant_message", "stopped"}));
  auto messages = storedMessages(conversationID);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_LT(messages[1].Content.size(), std::string("Stand-in answer to \"Tell me a story\".").size());
  EXPECT_EQ(service->CurrentConvID(), "");
}

TEST_F(TurnTest, ModelWithoutToolsSearchesBeforeTheAnswer) {
  startEngine();
  useModel("Plain");
  ASSERT_TRUE(send("latest news about comets", "", "auto"));
  auto events = sink->events();
  EXPECT_EQ(folded(events), (std::vector<std::string>{"conversation_created", "user_message", "search_start",
                                                      "search_result", "token", "assistant_message",
                                                      "conversation_updated", "done"}));
  // The fourth event is the search_result, and its content lists the provider's two default hits.
  EXPECT_EQ(events[3]["content"].size(), 2u);
  // Without tool calls no model words the query: the user's text goes to the provider as it
  // stands.
  EXPECT_EQ(provider->queries(), std::vector<std::string>{"latest news about comets"});
  // The engine answered from the results handed over as a search round.
  auto answer = storedMessages(firstConversation()).back();
  EXPECT_NE(answer.Content.find("Based on the search results"), std::string::npos);
  EXPECT_NE(answer.Content.find("Hit one"), std::string::npos);
  // Stored as JSON text in the message, hence the parsing.
  EXPECT_EQ(nlohmann::json::parse(answer.SearchResults).size(), 2u);
}

// The chain's error quotes what the providers answered, which may repeat the query: the log
// of a search that found nothing keeps the query out.
TEST_F(TurnTest, SearchThatFindsNothingKeepsTheQueryOutOfTheLog) {
  const std::string query = "symptoms my neighbour described";
  // The provider's error repeats the query, so logging that error unchanged would fail this test.
  provider->failure = "429 quota exceeded for q=" + query;
  useProvider();
  quenlo::testing::LogCapture logs;
  (void)send(query, "", "on");  // without an engine the turn fails after its search
  // Has to be an assertion that ends the test: if nothing had been logged, the loop below would
  // pass without checking anything.
  ASSERT_TRUE(logs.find("[search] 搜索未返回结果"));
  for (const auto& entry : logs.entries()) {
    std::string text = entry.message;
    // The query may hide in a structured field as well as in the message. It has no quotes or
    // other characters that JSON escapes, so it would appear unchanged in the dump.
    for (const auto& field : entry.fields) text += " " + field.value.dump();
    EXPECT_EQ(text.find(query), std::string::npos) << text;
  }
}

// Three searches use up the rounds in which tools are offered, and the answer comes from the
// request after them.
TEST_F(TurnTest, ToolLoopSearchesThreeRoundsThenAnswers) {
  startEngine();
  useModel("Tools");
  ASSERT_TRUE(send("keep searching for the latest comet news", "", "auto"));
  auto events = sink->events();
  EXPECT_EQ(countOf(events, "search_start"), 3u);
  EXPECT_EQ(countOf(events, "tool_call_start"), 3u);
  EXPECT_EQ(countOf(events, "search_result"), 3u);
  EXPECT_EQ(countOf(events, "error"), 0u);
  auto sequence = folded(events);
  EXPECT_EQ(std::vector<std::string>(sequence.end() - 3, sequence.end()),
            (std::vector<std::string>{"assistant_message", "conversation_updated", "done"}));
  EXPECT_EQ(provider->queries().size(), 3u);

  auto messages = storedMessages(firstConversation());
  std::string roleList;
  for (const auto& m : messages) roleList += (m.Role == "assistant" && !m.ToolCalls.empty() ? "call" : m.Role) + ",";
  // Eight messages: the question, three pairs of call and result, and the final answer.
  EXPECT_EQ(roleList, "user,call,tool,call,tool,call,tool,assistant,");
  EXPECT_NE(messages[2].Content.find("Hit one"), std::string::npos);
  // A result names the call it answers. Message 1 holds the first call and message 2 its result,
  // so the two IDs must agree.
  EXPECT_EQ(messages[2].ToolCallID, nlohmann::json::parse(messages[1].ToolCalls)[0]["id"]);
  EXPECT_NE(messages.back().Content.find("Based on the search results"), std::string::npos);
  EXPECT_FALSE(messages.back().SearchResults.empty());
  // The window shows the question and the final answer only.
  EXPECT_EQ(service->GetMessages(firstConversation())->size(), 2u);

  // Regenerating takes every step of the old answer with it.
  ASSERT_TRUE(service->RegenerateMessage(Context::background(), messages[0].ID, "off"));
  // From eight messages to two: the calls and results of the old answer went with it, and with
  // search off the new one has none.
  auto after = storedMessages(firstConversation());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].Role, "assistant");
  EXPECT_TRUE(after[1].ToolCalls.empty());
}

// A change made during a turn — here during its first search, between its first and second
// request — applies from the next turn on: the running turn ends with what it started with.
TEST_F(TurnTest, ChangesDuringATurnWaitForTheNextTurn) {
  startEngine();
  useModel("Tools");
  // Holds the client, chain and model name that work; each case starts by putting all three back,
  // since the change made in the case before stays in the service.
  const auto initial = service->turnSnapshot();
  struct Case {
    std::string label;
    std::function<void()> change;
  } cases[] = {
      {"client", [&] { service->UpdateClient(std::make_shared<llm::Client>("http://127.0.0.1:1", "")); }},
      {"model name", [&] { service->SetDetectedModelName("Not-Loaded"); }},
      {"search chain", [&] { service->UpdateSearchChain(nullptr); }},
  };
  for (const auto& c : cases) {
    service->UpdateClient(initial.client);
    service->UpdateSearchChain(initial.searchChain);
    service->SetDetectedModelName(initial.detectedModelName);
    // Runs inside every search, so three times in this turn. Repeating the change does no harm, as
    // it sets the same state again.
    provider->duringSearch = c.change;
    size_t seen = sink->events().size();
    // The sink and the provider are shared by all cases, so events and queries are counted from
    // here.
    size_t searched = provider->queries().size();

    EXPECT_TRUE(send("keep searching for the latest comet news", "", "auto")) << c.label;
    auto events = eventsSince(seen);
    EXPECT_EQ(countOf(events, "error"), 0u) << c.label;
    EXPECT_EQ(folded(events).back(), "done") << c.label;
    EXPECT_EQ(provider->queries().size() - searched, 3u) << c.label;  // every round still searched
  }
  // Taken out again so that no later search changes the service.
  provider->duringSearch = nullptr;
}

TEST_F(TurnTest, NewerSendReplacesTheRunningOne) {
  startEngine("[*]\nstream-stall-after = 4\nstream-stall-seconds = 20\n");
  useModel("Plain");
  // The stall keeps this turn open after its first text, so it is still running when the second
  // one is sent.
  auto first = sendInBackground("first question", "token");
  auto firstConversationID = firstConversation();
  auto secondConversationID = newConversation();
  auto second = sendInBackground("second question", "token", secondConversationID);
  // No stop has been asked for yet: the first turn ends because the second has replaced it.
  first.join();
  // The first send has ended; the second still runs and must still be the one a stop reaches.
  EXPECT_EQ(service->CurrentConvID(), secondConversationID);
  service->StopGeneration();
  second.join();

  auto events = sink->events();
  auto stoppedFor = [&](const std::string& id) {
    return std::ranges::count_if(events, [&](const Json& e) { return e["type"] == "stopped" && e["conversation_id"] == id; });
  };
  // The first conversation may be reported as stopped more than once, the second exactly once.
  EXPECT_GE(stoppedFor(firstConversationID), 1);
  EXPECT_EQ(stoppedFor(secondConversationID), 1);
  EXPECT_EQ(countOf(events, "done"), 0u);
  EXPECT_EQ(storedMessages(firstConversationID).size(), 2u);  // the partial first answer is kept
  // With both turns over, no conversation is registered as running.
  EXPECT_EQ(service->CurrentConvID(), "");
}

// A turn that a newer one replaced ends later, while the newer one runs: the running answer
// keeps its completion id, so the page can still stop its reasoning. Each turn is held in its
// first search, after its first request.
TEST_F(TurnTest, ReplacedTurnLeavesTheNewerAnswersCompletionID) {
  startEngine();
  useModel("Tools");
  std::promise<void> searching[2];
  std::promise<void> release[2];
  std::shared_future<void> released[2] = {release[0].get_future().share(), release[1].get_future().share()};
  std::atomic<int> searches = 0;
  provider->duringSearch = [&] {
    const int search = searches++;
    if (search > 1) return;
    searching[search].set_value();
    released[search].wait();
  };
  auto startTurn = [this] {
    return std::thread([this] { (void)send("keep searching for the latest comet news", "", "auto"); });
  };
  auto reachedSearch = [&](int turn) {
    return searching[turn].get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  };
  std::thread first = startTurn();
  const bool firstSearched = reachedSearch(0);
  std::thread second = startTurn();
  const bool secondSearched = firstSearched && reachedSearch(1);
  const auto secondID = service->GetCurrentCompletionID();

  release[0].set_value();
  first.join();
  const auto afterFirstEnded = service->GetCurrentCompletionID();
  if (secondSearched) release[1].set_value();
  second.join();
  provider->duringSearch = nullptr;

  ASSERT_TRUE(firstSearched && secondSearched) << ::testing::PrintToString(types(sink->events()));
  EXPECT_FALSE(secondID.empty());
  EXPECT_EQ(afterFirstEnded, secondID) << "the replaced turn cleared the running answer's id";
  EXPECT_EQ(service->GetCurrentCompletionID(), "");
}

}  // namespace
}  // namespace quenlo::chat::testing
