// Streamable HTTP against a local server that answers with JSON or with events, hands out a
// session id and checks that it comes back.
#include <gtest/gtest.h>

#include "mcp/mcp_servers.h"
#include "support/local_server.h"
#include "support/temp_dir.h"

namespace quenlo::mcp {
namespace {

using nlohmann::json;

// Builds an event-stream body that is harder to read than a plain one. It opens with a comment
// line, and an event with an id and empty data comes before each message. The message itself is
// cut after its first character: {"id":1} goes out as "data: {" and then "data: "id":1}". A reader
// joins data lines with a newline, which is plain whitespace after the opening brace, so the JSON
// still parses.
std::string eventsOf(const std::vector<json>& messages) {
  std::string body = ": keep-alive\n\n";
  for (const auto& message : messages) {
    // One message over two data lines, as a server may write it, after an event without data.
    const std::string text = message.dump();
    body += "id: 1\ndata: \n\nevent: message\ndata: " + text.substr(0, 1) + "\ndata: " + text.substr(1) + "\n\n";
  }
  return body;
}

// A server that speaks in events when `streamed`, in JSON bodies otherwise.
class LocalMcpServer {
 public:
  explicit LocalMcpServer(bool streamed) {
    server.on_post("/mcp", [this, streamed](const httplib::Request& req, httplib::Response& res) {
      const json message = json::parse(req.body);
      // A message without an id expects no answer, so it gets 202 and an empty body. This comes
      // before the session check, so the headers of such messages are checked in the test instead.
      if (!message.contains("id")) {
        res.status = 202;
        return;
      }
      // initialize is exempt because the session id is first handed out with its answer.
      if (message["method"] != "initialize" && req.get_header_value("Mcp-Session-Id") != "session-7") {
        res.status = 400;  // requests outside the session are refused
        res.set_content("no session", "text/plain");
        return;
      }
      res.set_header("Mcp-Session-Id", "session-7");
      const json result = resultFor(message);
      const json answer = {{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}};
      // The progress notification goes ahead of the answer, so the client has to pass over a
      // message without an id and read on until the answer arrives.
      if (streamed) {
        const json progress = {{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", {{"progress", 1}}}};
        res.set_content(eventsOf({progress, answer}), "text/event-stream");
      } else {
        res.set_content(answer.dump(), "application/json");
      }
    });
    server.on_delete("/mcp", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    server.start();
  }

  // Whatever is neither initialize nor tools/list is answered as a tool call that echoes its
  // "text" argument, so such a request must carry params.arguments.text.
  static json resultFor(const json& message) {
    const std::string method = message["method"];
    if (method == "initialize") return {{"protocolVersion", "2025-03-26"}, {"capabilities", json::object()}};
    if (method == "tools/list") return {{"tools", {{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}}}};
    return {{"content", {{{"type", "text"}, {"text", message["params"]["arguments"]["text"]}}}}};
  }

  quenlo::testing::LocalServer server;
};

TEST(HttpTransport, SpeaksJsonAndEventsWithTheSessionItWasGiven) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "events" : "json");
    LocalMcpServer remote(streamed);
    {
      quenlo::testing::TempDir app;
      Servers servers({.appDir = app.path()});
      servers.configure({ServerConfig{.name = "remote", .url = remote.server.url("/mcp"),
                                      .headers = {{"Authorization", "Bearer token-1"}}}});
      // Called straight after configure(), so the call itself has to see the handshake through
      // first.
      auto result = servers.call(Context::background(), "remote", "echo", {{"text", "over http"}});
      ASSERT_TRUE(result) << result.error().message();
      ASSERT_EQ(result->content.size(), 1u);
      EXPECT_EQ(result->content[0].text, "over http");
      const auto status = servers.statuses().at(0);
      EXPECT_EQ(status.protocolVersion, "2025-03-26");
      ASSERT_EQ(status.tools.size(), 1u);
    }
    // Read after the inner block has destroyed Servers, since the DELETE that ends the session is
    // expected from that.
    const auto requests = remote.server.requests();
    ASSERT_GE(requests.size(), 5u);  // initialize, initialized, tools/list, tools/call, DELETE
    // The first request is initialize: session id and protocol version are learnt from its answer,
    // so neither can be sent yet.
    EXPECT_FALSE(requests.front().has_header("Mcp-Session-Id"));
    EXPECT_FALSE(requests.front().has_header("MCP-Protocol-Version"));
    for (size_t i = 0; i < requests.size(); ++i) {
      const auto& request = requests[i];
      EXPECT_EQ(request.header("Authorization"), "Bearer token-1");
      if (request.method == "POST") {
        EXPECT_EQ(request.header("Accept"), "application/json, text/event-stream");
      }
      // Every later request, the notification and the DELETE included, must carry both headers.
      if (i == 0) continue;
      EXPECT_EQ(request.header("Mcp-Session-Id"), "session-7") << i;
      EXPECT_EQ(request.header("MCP-Protocol-Version"), "2025-03-26") << i;
    }
    EXPECT_EQ(requests.back().method, "DELETE");
  }
}

// The content type promises JSON but the body is HTML, so the reply is refused for its content.
// The handshake already meets this page, which is why the server ends up failed and not just the
// call.
TEST(HttpTransport, AnAnswerThatIsNotJsonRpcFailsTheServer) {
  quenlo::testing::LocalServer server;
  server.on_post("/mcp", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>login first</html>", "application/json");
  });
  server.start();
  quenlo::testing::TempDir app;
  Servers servers({.appDir = app.path()});
  servers.configure({ServerConfig{.name = "remote", .url = server.url("/mcp")}});
  auto result = servers.call(Context::background(), "remote", "echo", json::object());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(kProtocolError)) << result.error().message();
  EXPECT_EQ(servers.statuses().at(0).state, ServerState::failed);
}

}  // namespace
}  // namespace quenlo::mcp
