// The HTTP client against a real loopback server: bodies, limits, streaming, cancellation.
#include "common/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "support/local_server.h"

namespace quenlo::http {
namespace {

using namespace std::chrono_literals;

// Answers the routes the client tests need.
class TestServer {
 public:
  TestServer() {
    server_.on_get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_header("X-Echo", req.get_header_value("X-Token"));
      res.set_content("hello", "text/plain");
    });
    server_.on_post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "application/json");
    });
    server_.on_get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1 << 20, 'x'), "text/plain");
    });
    // The three events are written separately, so the body reaches the client in parts of unknown
    // size.
    server_.on_get("/stream", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 3; ++i) {
          std::string piece = "data: " + std::to_string(i) + "\n\n";
          sink.write(piece.data(), piece.size());
        }
        sink.done();
        return true;
      });
    });
    // Sends five bytes and then holds the response open, so a client gets a head and some data but
    // no end. The loop watches stopping(); without that the handler would run forever. The lambdas
    // hold this, so the TestServer must stay at its address while it serves.
    server_.on_get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("first", 5);
        while (!server_.stopping()) std::this_thread::sleep_for(5ms);
        return false;
      });
    });
    // Starts only after the routes above are registered.
    server_.start();
  }
  std::string url(const std::string& path) const { return server_.url(path); }

 private:
  testing::LocalServer server_;
};

TEST(HttpClient, SendsHeadersAndBodyAndReadsStatusHeadersAndBody) {
  TestServer server;
  auto got = send(Context::background(),
                  {.url = server.url("/hello"), .headers = {{"X-Token", "abc"}}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->body, "hello");
  // The server set "X-Echo", so header() finds names regardless of case.
  EXPECT_EQ(got->header("x-echo"), "abc");

  auto echoed = send(Context::background(),
                     {.method = "POST", .url = server.url("/echo"), .body = R"({"a":1})"});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->body, R"({"a":1})");
}

TEST(HttpClient, BodyPastTheLimitIsCutWithoutAnError) {
  TestServer server;
  // The route serves 1048576 bytes; the first 1000 are kept and the call still succeeds, so a
  // caller can't tell from the result alone that the body was cut.
  auto got = send(Context::background(), {.url = server.url("/big"), .body_limit = 1000});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, std::string(1000, 'x'));
}

TEST(HttpClient, StreamDeliversTheHeadFirstThenEveryPiece) {
  TestServer server;
  std::string received;
  long status = 0;
  // Both callbacks return true to go on. The pieces are joined before the comparison, so the test
  // doesn't depend on where the transport splits them.
  auto got = stream(Context::background(), {.url = server.url("/stream")},
                    {.on_head = [&](const Response& head) { status = head.status; return true; },
                     .on_data = [&](std::string_view piece) {
                       EXPECT_EQ(status, 200) << "head before data";
                       received += piece;
                       return true;
                     }});
  ASSERT_TRUE(got);
  EXPECT_EQ(received, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
}

TEST(HttpClient, CancellingAStalledStreamEndsItWithTheCancelError) {
  TestServer server;
  auto ctx = Context::background().with_cancel();
  // stream() blocks this thread, so the cancel has to come from another one.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto got = stream(ctx, {.url = server.url("/stall")}, {});
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // joinable std::thread terminates the process.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(kCanceled));
  EXPECT_NE(got.error().message().find("Get \"" + server.url("/stall") + "\""), std::string::npos);
}

TEST(HttpClient, ContextDeadlineAndOwnTimeoutAreDistinctErrors) {
  TestServer server;
  // The same stalled route gives two kinds: a deadline carried by the context is
  // kDeadlineExceeded, while the request's own timeout is kTimeout.
  auto by_context = stream(Context::background().with_timeout(50ms), {.url = server.url("/stall")}, {});
  ASSERT_FALSE(by_context);
  EXPECT_TRUE(by_context.error().is(kDeadlineExceeded));

  // The head and first bytes arrive at once, so this timeout has to cover the body as well as
  // connecting.
  auto by_request = send(Context::background(), {.url = server.url("/stall"), .timeout = 50ms});
  ASSERT_FALSE(by_request);
  EXPECT_TRUE(by_request.error().is(kTimeout));
}

TEST(HttpClient, ConnectionFailureNamesMethodAndAddress) {
  // Nothing is expected to listen on port 1, so connecting fails. The message writes the method as
  // "Post", not "POST".
  auto got = send(Context::background(), {.method = "POST", .url = "http://127.0.0.1:1/x"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("Post \"http://127.0.0.1:1/x\": "))
      << got.error().message();
}

TEST(ReadBodyLimited, StopsAtTheLimitOrTheEnd) {
  std::istringstream big(std::string(200000, 'a'));
  // 200000 characters are available and 100000 come back; the shorter stream below ends first and
  // is returned whole.
  EXPECT_EQ(ReadBodyLimited(big, 100000)->size(), 100000u);
  std::istringstream small("short");
  EXPECT_EQ(*ReadBodyLimited(small, 100000), "short");
}

}  // namespace
}  // namespace quenlo::http
