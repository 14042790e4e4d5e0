// Streaming and plain chat completions against a scripted server: the byte-level framing,
// errors and cancellation.
#include <gtest/gtest.h>

#include <thread>

#include "llm/client.h"
#include "support/local_server.h"

namespace quenlo::llm {
namespace {

using namespace std::chrono_literals;
using testing::LocalServer;

// Dumping the content through the JSON library quotes and escapes it, so a text with quotes or a
// line break still makes one valid data line. chunk("a") gives
// {"id":"c1","choices":[{"index":0,"delta":{"content":"a"},"finish_reason":null}]}.
std::string chunk(const std::string& content) {
  return R"({"id":"c1","choices":[{"index":0,"delta":{"content":)" + nlohmann::json(content).dump() +
         R"(},"finish_reason":null}]})";
}

// Serves `body` as the answer of /v1/chat/completions with `status`.
class ScriptedEngine : public ::testing::Test {
 protected:
  void serve(std::string body, int status = 200) {
    // The handler runs later, when a request arrives, so it holds its own copies of the body and
    // the status.
    server_.on_post("/v1/chat/completions", [body, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, status == 200 ? "text/event-stream" : "application/json");
    });
    server_.start();
  }

  Result<std::vector<std::string>> stream(const std::string& key = "") {
    // The handler is registered for the plain path, so the two extra slashes also check that the
    // client copes with a base URL that ends in them.
    Client client(server_.url() + "//", key);
    ChatCompletionRequest request{.model = "m", .messages = {NewTextMessage("user", "hi")}};
    std::vector<std::string> pieces;
    auto done = client.StreamChat(Context::background(), request, [&](const SSEChunk& c) {
      for (const auto& choice : c.choices) pieces.push_back(choice.delta.ContentString());
      return Status{};
    });
    if (!done) return std::unexpected(done.error());
    return pieces;
  }

  // gtest builds a new fixture for each test, so neither the scripted answer nor the recorded
  // requests carry over.
  LocalServer server_;
};

TEST_F(ScriptedEngine, OnlyDataLinesWithTheBlankCountAndDoneEndsTheStream) {
  // Two of these lines yield pieces: "a", and "b" with its carriage returns. The data line without
  // a blank after the colon is dropped, the broken JSON is skipped without failing the stream, and
  // the chunk after [DONE] is not delivered.
  serve("data: " + chunk("a") + "\n\n" +
        ": a comment line\n"
        "event: message\n"
        "data:" + chunk("no blank") + "\n"
        "data: {broken json\n"
        "data: " + chunk("b") + "\r\n\r\n"
        "data: [DONE]\n\n"
        "data: " + chunk("after done") + "\n\n");
  auto pieces = stream();
  ASSERT_TRUE(pieces) << pieces.error().message();
  EXPECT_EQ(*pieces, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ScriptedEngine, StreamWithoutDoneEndsNormallyAndALastLineWithoutBreakCounts) {
  serve("data: " + chunk("a") + "\n\ndata: " + chunk("tail"));
  auto pieces = stream();
  ASSERT_TRUE(pieces);
  EXPECT_EQ(*pieces, (std::vector<std::string>{"a", "tail"}));
}

TEST_F(ScriptedEngine, ErrorStatusCarriesTheBodyUnchanged) {
  const std::string body =
      R"({"error":{"code":400,"message":"request (2130 tokens) exceeds the available context size (2048 tokens), try increasing it","type":"exceed_context_size_error","n_prompt_tokens":2130,"n_ctx":2048}})";
  serve(body, 400);
  auto pieces = stream();
  ASSERT_FALSE(pieces);
  EXPECT_EQ(pieces.error().message(), "unexpected status code 400: " + body);
}

TEST_F(ScriptedEngine, ALineOverTenMebibytesBreaksTheStream) {
  // The long line is 6 bytes of "data: " plus 10485770 of filler, 16 more than ten mebibytes
  // (10485760). Chunk "a" comes before it, yet the call as a whole still ends in the error.
  serve("data: " + chunk("a") + "\n" + "data: " + std::string(10 * 1024 * 1024 + 10, 'x') + "\n");
  auto pieces = stream();
  ASSERT_FALSE(pieces);
  EXPECT_TRUE(pieces.error().message().starts_with("error reading SSE stream: ")) << pieces.error().message();
}

TEST_F(ScriptedEngine, CallbackErrorEndsTheStreamWrapped) {
  // Two chunks are served so that a call count of 1 proves the stream stopped at the first
  // failure.
  serve("data: " + chunk("a") + "\n\ndata: " + chunk("b") + "\n\n");
  Client client(server_.url(), "");
  ChatCompletionRequest request{.model = "m"};
  int calls = 0;
  auto done = client.StreamChat(Context::background(), request, [&](const SSEChunk&) {
    ++calls;
    return Status(fail("stop here"));
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "onToken callback error: stop here");
  EXPECT_EQ(calls, 1);
}

TEST_F(ScriptedEngine, RequestBodyAndHeadersFollowTheWireRules) {
  serve("data: [DONE]\n");
  Client with_key(server_.url(), "secret");
  Client without_key(server_.url(), "");
  // The byte 0xFF cannot occur in UTF-8, and the JSON library by default throws when it dumps such
  // a string. The request must still go out, with the byte replaced by U+FFFD (EF BF BD).
  ChatCompletionRequest request{.model = "m", .messages = {NewTextMessage("user", "bad \xff byte")},
                                .temperature = 0, .top_p = 0.95, .top_k = 20};
  ASSERT_TRUE(with_key.StreamChat(Context::background(), request, {}));
  ASSERT_TRUE(without_key.StreamChat(Context::background(), request, {}));

  // The two calls ran one after the other, so index 0 is the client with the key and index 1 the
  // one without.
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret");
  EXPECT_FALSE(requests[1].has_header("Authorization"));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_FALSE(body.contains("temperature")) << "zero sampling values are left to the engine";
  EXPECT_EQ(body["top_k"], 20);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"]["include_usage"], true);
  EXPECT_EQ(body["messages"][0]["content"], "bad \xEF\xBF\xBD byte");
}

TEST(StreamChatCancellation, StopsAStalledStreamPromptly) {
  LocalServer server;
  server.on_post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      std::string first = "data: " + chunk("first") + "\n\n";
      // One complete chunk goes out before the stall, so the cancellation meets an answer already
      // under way and not a connection still waiting for its headers.
      sink.write(first.data(), first.size());
      while (!server.stopping()) std::this_thread::sleep_for(5ms);
      return false;
    });
  });
  server.start();
  Client client(server.url(), "");
  auto ctx = Context::background().with_cancel();
  ChatCompletionRequest request{.model = "m"};
  // StreamChat blocks the test's own thread, so the cancel has to come from a second one. The
  // server stays silent until it is stopped, which happens after the call, so nothing but the
  // cancel can end the wait.
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto done = client.StreamChat(ctx, request, {});
  // Join before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  stopper.join();
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is(kCanceled)) << done.error().message();
}

TEST(Chat, DecodesTheAnswerAndReportsOtherStatuses) {
  LocalServer server;
  server.on_post("/v1/chat/completions", [](const httplib::Request& req, httplib::Response& res) {
    if (nlohmann::json::parse(req.body)["model"] == "broken") {
      res.status = 500;
      res.set_content("boom", "text/plain");
      return;
    }
    res.set_content(R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"sum"},"finish_reason":"stop"}]})",
                    "application/json");
  });
  server.start();
  Client client(server.url(), "");
  // The flag starts as true on purpose: Chat has to switch it off in the caller's own request,
  // which is checked after the call.
  ChatCompletionRequest request{.model = "m", .stream = true};
  auto answer = client.Chat(Context::background(), request);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(request.stream);
  EXPECT_EQ(answer->choices.at(0).message.ContentString(), "sum");

  request.model = "broken";
  EXPECT_EQ(client.Chat(Context::background(), request).error().message(), "unexpected status code 500: boom");
}

}  // namespace
}  // namespace quenlo::llm
