// Tools of an MCP server reach the real engine: with server-everything pasted in the settings
// while the program runs, the next question's request offers its tools, which the engine lays
// out in its prompt; with all but two switched off there, it takes the request and answers (a
// request it refused for a tool's name or schema would end the turn with an error).
#include <gmock/gmock.h>

#include <filesystem>

#include "real_engine_fixture.h"

namespace quenlo::app::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kEverything = fs::path(QUENLO_MCP_SERVERS) / "server-everything" / "dist" / "index.js";

using RealEngineMcpTest = RealEngineTest;

TEST_F(RealEngineMcpTest, AServerPastedWhileTheEngineRunsOffersItsToolsToTheEngine) {
  if (!fs::exists(kEverything)) GTEST_SKIP() << "no " << kEverything << ": the project's setup installs it (tools/mcp-servers)";
  start(kTinyChatA.name);
  const Json pasted = {{"mcpServers", {{"everything", {{"command", "node"}, {"args", {kEverything.string(), "stdio"}}}}}}};
  EXPECT_EQ(result("ImportMCPServers", Json::array({pasted.dump()})), Json::array({"everything"}));
  ASSERT_TRUE(waitForEvent("mcp:servers", 0, [](const Json& list) {
    return !list.empty() && list[0]["state"] == "ready";
  })) << "server-everything did not become ready";

  // All its tools with their schemas are more than the tests' engine holds (2048 tokens): the
  // engine counted them and refused the prompt, so they were in it.
  const Turn crowded = sendAndStop("", "hello");
  EXPECT_EQ(crowded.end(), "error") << Json(crowded.events).dump(1);
  EXPECT_NE(crowded.text("error").find("上下文过长"), std::string::npos) << Json(crowded.events).dump(1);

  // Two of them fit beside a question, and the engine takes the request that offers them.
  const Json servers = result("GetMCPServers");
  for (const auto& tool : servers[0]["tools"]) {
    if (tool["name"] == "echo" || tool["name"] == "get-sum") continue;
    EXPECT_EQ(program().call("SetMCPToolEnabled", {"everything", tool["name"], false}), kDone);
  }
  const Turn offered = sendAndStop("", "hello");
  EXPECT_TRUE(offered.end() == "stopped" || offered.answered()) << Json(offered.events).dump(1);
}

}  // namespace
}  // namespace quenlo::app::testing
