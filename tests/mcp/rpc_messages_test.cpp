/*
 * Checks the two steps between received bytes and a usable message. ParseMessages turns a text
 * into one or more JSON-RPC messages and ShapeOf sorts each into request, notification or answer;
 * SseReader cuts an event stream into the data texts that would be parsed so. Bad input has to
 * come back as kProtocolError in both.
 */
#include <gtest/gtest.h>

#include "mcp/mcp_servers.h"
#include "mcp/rpc_messages.h"
#include "mcp/sse_reader.h"

namespace quenlo::mcp {
namespace {

TEST(RpcMessages, ReadsTheThreeShapesAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<MessageShape> shape;  // nullopt: refused
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", MessageShape::request},
      {R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})", MessageShape::notification},
      {R"({"jsonrpc":"2.0","id":"a","result":{}})", MessageShape::answer},
      {R"({"jsonrpc":"2.0","id":2,"error":{"code":-1,"message":"no"}})", MessageShape::answer},
      {R"({"jsonrpc":"2.0","id":3})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":5})", std::nullopt},
      {R"({"id":1,"result":{}})", std::nullopt},
      {R"({"jsonrpc":"1.0","id":1,"result":{}})", std::nullopt},
      {R"("text")", std::nullopt},
      {R"([])", std::nullopt},
      {"Server started", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto messages = ParseMessages(c.text);
    // Joins both steps into one result, so a case may be refused by either. front() needs at least
    // one message, so the empty batch "[]" has to be refused by the parsing already.
    Result<MessageShape> shape = messages ? ShapeOf(messages->front()) : std::unexpected(messages.error());
    if (c.shape) {
      ASSERT_TRUE(shape) << shape.error().message();
      EXPECT_EQ(*shape, *c.shape);
    } else {
      ASSERT_FALSE(shape);
      EXPECT_TRUE(shape.error().is(kProtocolError));
    }
  }
  auto batch = ParseMessages(R"([{"jsonrpc":"2.0","id":1,"result":1},{"jsonrpc":"2.0","method":"m"}])");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->size(), 2u);
}

TEST(SseReader, GivesEachEventOnceWhateverThePieces) {
  const std::string body =
      ": comment\r\n\r\nid: 7\ndata:\n\nevent: message\r\ndata: {\"a\":\r\ndata: 1}\r\n\r\nevent: other\ndata: skipped\n\ndata: last\n\n";
  // Size 1 separates every \r from its \n, 3 and 7 cut at shifting places, and 1000 gives the
  // whole body at once.
  for (size_t pieceSize : {1u, 3u, 7u, 1000u}) {
    SCOPED_TRACE(pieceSize);
    SseReader reader(1 << 20);
    std::vector<std::string> events;
    for (size_t at = 0; at < body.size(); at += pieceSize) {
      ASSERT_TRUE(reader.feed(body.substr(at, pieceSize), [&](const std::string& data) { events.push_back(data); }));
    }
    // The event with empty data and the one named "other" are dropped; two data lines are joined
    // by a newline.
    EXPECT_EQ(events, (std::vector<std::string>{"{\"a\":\n1}", "last"}));
  }
  // 46 bytes without a line end exceed the limit of 16, so an unfinished line counts too.
  SseReader small(16);
  auto fed = small.feed("data: " + std::string(40, 'x'), [](const std::string&) {});
  ASSERT_FALSE(fed);
  EXPECT_TRUE(fed.error().is(kProtocolError));
}

}  // namespace
}  // namespace quenlo::mcp
