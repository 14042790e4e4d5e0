/*
 * Checks the two written forms of a server list: the "mcpServers" object that users paste, and the
 * form the program stores. Both are tested by a round trip, writing a list out and reading it back
 * to an equal one, and by inputs that must be refused with kBadConfig. For the pasted form the
 * message must also name the server and the member at fault, since a person has to correct it.
 */
#include <gtest/gtest.h>

#include "mcp/mcp_servers.h"

namespace quenlo::mcp {
namespace {

const char* kPasted = R"({"mcpServers": {
  "files": {"command": "npx", "args": ["-y", "@modelcontextprotocol/server-filesystem", "/home/me/docs"],
            "env": {"TOKEN": "t-1"}, "cwd": "/home/me"},
  "remote": {"url": "https://example.org/mcp", "headers": {"Authorization": "Bearer abc"}},
  "old": {"command": "old-server", "disabled": true}
}})";

TEST(ClientConfig, ReadsThePastedFormAndWritesItBack) {
  auto servers = ParseClientConfig(kPasted);
  ASSERT_TRUE(servers) << servers.error().message();
  ASSERT_EQ(servers->size(), 3u);
  const auto& files = servers->at(0);
  EXPECT_EQ(files.name, "files");
  EXPECT_EQ(files.command, "npx");
  EXPECT_EQ(files.args, (std::vector<std::string>{"-y", "@modelcontextprotocol/server-filesystem", "/home/me/docs"}));
  EXPECT_EQ(files.env.at("TOKEN"), "t-1");
  EXPECT_EQ(files.cwd, "/home/me");
  EXPECT_FALSE(files.isHttp());
  // "old" comes second though it was pasted last: nlohmann::json keeps object members sorted by
  // key, which gives files, old, remote.
  const auto& old = servers->at(1);
  EXPECT_FALSE(old.enabled);
  const auto& remote = servers->at(2);
  EXPECT_TRUE(remote.isHttp());
  EXPECT_EQ(remote.headers.at("Authorization"), "Bearer abc");

  // Written without masking, the text must hold everything, secrets included, or the lists would
  // differ.
  auto again = ParseClientConfig(WriteClientConfig(*servers, false));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *servers);

  // With masking, values of env and headers are replaced by "***" while their names stay readable.
  const std::string masked = WriteClientConfig(*servers, true);
  EXPECT_EQ(masked.find("t-1"), std::string::npos);
  EXPECT_EQ(masked.find("Bearer abc"), std::string::npos);
  EXPECT_NE(masked.find("\"TOKEN\": \"***\""), std::string::npos);
}

TEST(ClientConfig, NamesTheServerAndMemberThatIsWrong) {
  struct Case {
    const char* json;
    const char* reason;
  };
  // Each text is wrong in one way, and the reason is a part of the message, so the wording around
  // it may change.
  const Case cases[] = {
      {"not json", "不是有效的 JSON"},
      {R"({"servers": {}})", "\"mcpServers\""},
      {R"({"mcpServers": {"a": 5}})", "\"a\": must be an object"},
      {R"({"mcpServers": {"a": {}}})", "\"a\": needs \"command\" or \"url\""},
      {R"({"mcpServers": {"a": {"command": "x", "url": "http://h"}}})", "\"a\": has both"},
      {R"({"mcpServers": {"a": {"command": "x", "args": "-y"}}})", "\"a\": \"args\" must be a list of texts"},
      {R"({"mcpServers": {"a": {"command": "x", "args": [1]}}})", "\"a\": \"args\" must be a list of texts"},
      {R"({"mcpServers": {"a": {"command": "x", "env": {"N": 1}}}})", "\"a\": \"env\".\"N\" must be a text"},
      {R"({"mcpServers": {"a": {"url": "http://h", "headers": []}}})", "\"a\": \"headers\" must be an object"},
      {R"({"mcpServers": {"a": {"command": 7}}})", "\"a\": \"command\" must be a text"},
      {R"({"mcpServers": {"a": {"url": "http://h", "type": "sse"}}})", "\"a\": transport \"sse\" is not supported"},
      {R"({"mcpServers": {"a": {"command": "x", "disabled": "yes"}}})", "\"a\": \"disabled\" must be true or false"},
      {R"({"mcpServers": {"": {"command": "x"}}})", "without a name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = ParseClientConfig(c.json);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().is(kBadConfig));
    EXPECT_NE(parsed.error().message().find(c.reason), std::string::npos) << parsed.error().message();
  }
}

TEST(StoredConfig, KeepsEveryMemberAndRefusesWrongOnes) {
  // The members set here differ from their defaults. One that was forgotten in writing or reading
  // would come back as the default and make the comparison fail.
  std::vector<ServerConfig> servers = {
      {.name = "files", .enabled = false, .startOnLaunch = false, .command = "node", .args = {"a.js"},
       .env = {{"K", "v"}}, .cwd = "/tmp", .disabledTools = {"write_file"}, .alwaysAllowedTools = {"read_file"}},
      {.name = "remote", .url = "http://h/mcp", .headers = {{"X-Key", "k"}}},
  };
  auto back = FromStoredJSON(ToStoredJSON(servers));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, servers);

  // A JSON null, as when nothing is stored, reads as an empty list and not as an error.
  EXPECT_TRUE(FromStoredJSON(nullptr).value().empty());
  // In turn: an object where a list is expected, a name used twice, a text in place of a list of
  // tools, and a server without a name.
  for (const char* bad : {R"({"name": "a"})", R"([{"name": "a", "command": "x"}, {"name": "a", "command": "y"}])",
                          R"([{"name": "a", "command": "x", "disabledTools": "all"}])", R"([{"command": "x"}])"}) {
    SCOPED_TRACE(bad);
    // These texts are valid JSON, so parse() does not throw and the refusal comes from
    // FromStoredJSON.
    auto read = FromStoredJSON(nlohmann::json::parse(bad));
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is(kBadConfig));
  }
}

}  // namespace
}  // namespace quenlo::mcp
