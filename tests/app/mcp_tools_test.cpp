// MCP tools in the chat, against the real server-everything from npm: the tool box's names,
// refusals (a tool the model made up, arguments that do not fit the schema) and the user's
// leave (once, for the conversation, always, denied); and a whole turn on a started App with
// the stand-in engine: a server pasted in the other clients' form, its tools listed, the model
// calling one, the user allowing it, the answer stored with its step.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/mcp_tool_box.h"
#include "started_app_fixture.h"

namespace quenlo::app::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The directory is fixed at build time by a definition; whether the script is really there is
// checked when a test runs.
const fs::path kEverything = fs::path(QUENLO_MCP_SERVERS) / "server-everything" / "dist" / "index.js";

// A macro and not a function, because GTEST_SKIP returns from the function it is written in.
// Inside a helper it would leave only the helper, and the test would carry on without a server.
#define QUENLO_REQUIRE_MCP_SERVERS()                                                                   \
  if (!fs::exists(kEverything)) {                                                                      \
    GTEST_SKIP() << "no " << kEverything << ": the project's setup installs it (tools/mcp-servers)"; \
  }

mcp::ServerConfig everything() { return {.name = "everything", .command = "node", .args = {kEverything.string(), "stdio"}}; }

// Waits until the servers report `name` in `state`.
bool waitForState(const mcp::Servers& servers, const std::string& name, mcp::ServerState state) {
  // 600 rounds with a pause of 50 ms allow about 30 seconds for the server to start. Polling ends
  // as soon as the wanted state is seen.
  for (int i = 0; i < 600; ++i) {
    for (const auto& status : servers.statuses()) {
      if (status.name == name && status.state == state) return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class McpToolBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUENLO_REQUIRE_MCP_SERVERS();
    servers = std::make_unique<mcp::Servers>(mcp::ServersOptions{.appDir = dir.path()});
    servers->configure({everything()});
    // The tools are known once the server is ready, so the wait has to come before the definitions
    // are collected below.
    ASSERT_TRUE(waitForState(*servers, "everything", mcp::ServerState::ready));
    // The hook just notes "server/tool" in a list, so a test can see which permissions would have
    // been made permanent.
    box = std::make_unique<McpToolBox>(McpToolBoxDeps{
        .servers = *servers,
        .confirmations = confirmations,
        .allowAlways = [this](const std::string& server, const std::string& tool) { alwaysAllowed.push_back(server + "/" + tool); }});
    for (const auto& definition : box->definitions()) offered.push_back(definition.function.name);
  }

  // Runs the call; the user answers `decision` when asked (none: never asked).
  chat::ToolStep run(const std::string& name, const std::string& arguments, std::optional<ToolDecision> decision,
                     const std::string& conversation = "c1") {
    std::vector<std::string> states;
    // Stays empty unless leave is asked for; an empty thread is not joinable, which the check
    // after the run relies on.
    std::thread user;
    // The deadline bounds the whole call, the wait for the user's decision included, so a missing
    // answer cannot hang the test.
    auto step = box->run(Context::background().with_timeout(60s),
                         {.conversationID = conversation,
                          .callID = "call-" + std::to_string(++calls),
                          .name = name,
                          .arguments = arguments,
                          .report = [&](const chat::ToolStep& reported) {
                            states.push_back(reported.state);
                            // The decision comes from a second thread, as it would from the
                            // window, because this callback runs inside the call that is going to
                            // wait for it.
                            if (reported.state == "confirm") {
                              EXPECT_TRUE(decision) << "asked for leave it did not need";
                              // The id and the decision are copied, since the reported step is a
                              // reference that need not outlive the callback. When no decision was
                              // planned the thread answers deny, so an unexpected question fails
                              // quickly instead of running into the deadline.
                              user = std::thread([this, id = reported.id, decision] {
                                (void)confirmations.decide(id, decision.value_or(ToolDecision::deny));
                              });
                            }
                          }});
    // Joined before the local thread object goes away: destroying one that is still joinable would
    // terminate the program.
    if (user.joinable()) user.join();
    // Replaced on each run and not added up, so a test reads how often the latest call asked.
    askedFor = std::ranges::count(states, "confirm");
    return step;
  }

  // Declared first and so destroyed last: the directory outlives the servers that use it, and the
  // box goes before the servers and confirmations it was built with.
  quenlo::testing::TempDir dir;
  std::unique_ptr<mcp::Servers> servers;
  ToolConfirmations confirmations;
  std::unique_ptr<McpToolBox> box;
  std::vector<std::string> offered;
  std::vector<std::string> alwaysAllowed;
  long askedFor = 0;
  int calls = 0;
};

TEST_F(McpToolBoxTest, ToolsAreOfferedUnderTheirServersNameAndRefusalsGoBackToTheModel) {
  // The offered name is the server's name, two underscores and the tool's name: "everything" and
  // "echo" give "everything__echo".
  EXPECT_NE(std::ranges::find(offered, "everything__echo"), offered.end());
  EXPECT_NE(std::ranges::find(offered, "everything__get-sum"), offered.end());

  const struct {
    const char* label;
    std::string name;
    std::string arguments;
    // Just the beginning is compared, which leaves the rest of the message free to give details.
    std::string resultStart;
  } refusals[] = {
      {"a tool the model made up", "everything__nope", "{}", "Error: there is no tool named \"everything__nope\""},
      {"arguments that are no object", "everything__echo", "[1]", "Error: the arguments must be a JSON object"},
      {"arguments that do not fit the schema", "everything__get-sum", R"({"a":"three"})",
       "Error: the arguments do not fit the tool's schema"},
  };
  for (const auto& c : refusals) {
    // No decision is supplied, so a question to the user would itself fail the test inside run.
    const auto step = run(c.name, c.arguments, std::nullopt);
    EXPECT_EQ(step.state, "error") << c.label;
    EXPECT_TRUE(step.result.starts_with(c.resultStart)) << c.label << ": " << step.result;
    EXPECT_EQ(askedFor, 0) << c.label << ": nothing is asked of the user for a call that cannot run";
  }
}

TEST_F(McpToolBoxTest, TheUsersLeaveIsAskedOnceForTheConversationOrAlways) {
  auto denied = run("everything__echo", R"({"message":"hi"})", ToolDecision::deny);
  EXPECT_EQ(denied.state, "denied");
  EXPECT_EQ(askedFor, 1);

  // This leave covers a single call, which is why the next call in the same conversation has to
  // ask again.
  auto once = run("everything__echo", R"({"message":"hello there"})", ToolDecision::once);
  EXPECT_EQ(once.state, "done");
  EXPECT_NE(once.result.find("hello there"), std::string::npos) << once.result;
  EXPECT_EQ(once.server, "everything");
  EXPECT_EQ(once.tool, "echo");
  // The question is still asked here; the answer is what frees the following calls in "c1".
  EXPECT_EQ(run("everything__echo", R"({"message":"again"})", ToolDecision::conversation).state, "done");
  EXPECT_EQ(askedFor, 1) << "asked again after a single leave";
  EXPECT_EQ(run("everything__echo", R"({"message":"third"})", std::nullopt).state, "done");
  EXPECT_EQ(askedFor, 0) << "allowed for the conversation";
  // Leave given for "c1" does not carry over to "c2".
  run("everything__echo", R"({"message":"elsewhere"})", ToolDecision::always, "c2");
  EXPECT_EQ(askedFor, 1) << "another conversation asks again";
  // Exactly one entry after five calls: leave given once or for the conversation never reaches the
  // permanent hook.
  EXPECT_EQ(alwaysAllowed, (std::vector<std::string>{"everything/echo"}));

  const auto image = run("everything__get-tiny-image", "{}", ToolDecision::once);
  EXPECT_EQ(image.state, "done");
  ASSERT_FALSE(image.images.empty()) << "the image is kept for the window";
  EXPECT_EQ(image.images[0].mimeType, "image/png");
}

TEST_F(McpToolBoxTest, AServerStartedAtItsFirstUseIsOfferedInTheFirstTurn) {
  auto lazy = everything();
  lazy.name = "lazy";
  // The server is not started by configure, so something later has to start it.
  lazy.startOnLaunch = false;
  servers->configure({everything(), lazy});
  std::vector<std::string> names;
  // There is no wait for readiness before this, on purpose: asking for the definitions must itself
  // start the server and hold on until its tools are known.
  for (const auto& definition : box->definitions()) names.push_back(definition.function.name);
  EXPECT_NE(std::ranges::find(names, "lazy__echo"), names.end());
}

class McpTurnTest : public StartedAppTest {};

TEST_F(McpTurnTest, APastedServersToolIsCalledWithTheUsersLeaveAndTheStepIsStored) {
  QUENLO_REQUIRE_MCP_SERVERS();
  // The model file carries a chat template with tool support, and it must be in place before the
  // app starts and loads it.
  quenlo::testing::write_gguf_file(dir / "models" / "Tools.gguf",
                                   {.architecture = "llama", .chat_template = std::string(quenlo::testing::kToolChatTemplate)});
  writeConfig("models/Tools.gguf");
  startWithModelReady("Tools");

  const Json pasted = {{"mcpServers", {{"everything", {{"command", "node"}, {"args", {kEverything.string(), "stdio"}}, {"env", Json::object()}}}}}};
  // The import answers with the names it took over, here the key under "mcpServers".
  EXPECT_EQ(call("ImportMCPServers", Json::array({pasted.dump()})), Json::array({"everything"}));
  const auto servers = events->waitFor("mcp:servers", anyEvent([](const Json& list) {
    return !list.empty() && list[0]["state"] == "ready";
  }));
  ASSERT_FALSE(servers.empty());
  const Json listed = call("GetMCPServers");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["state"], "ready") << listed.dump();
  EXPECT_TRUE(std::ranges::any_of(listed[0]["tools"], [](const Json& tool) { return tool["name"] == "echo"; }));

  // Marks the end of the events so far, so the waits below look at this turn alone.
  const size_t from = events->size();
  // SendMessage gets its own thread because the turn pauses for the user's leave, and this thread
  // has to give it.
  std::thread turn([this] { (void)call("SendMessage", Json::array({{{"content", "please use everything__echo now"}, {"search_mode", "off"}}})); });
  const auto asking = events->waitFor("chat:stream", anyEvent([](const Json& e) {
    return e["type"] == "tool_step" && e["content"]["state"] == "confirm";
  }), from);
  ASSERT_FALSE(asking.empty());
  // The id to confirm is that of the last tool step among the events received, as other kinds of
  // event may stand between them.
  std::string id;
  for (const auto& event : asking) {
    if (event["type"] == "tool_step") id = event["content"]["id"];
  }
  EXPECT_EQ(call("ConfirmToolCall", Json::array({id, "once"})), nullptr);
  events->waitFor("chat:stream", anyEvent([](const Json& e) { return e["type"] == "done"; }), from);
  // The turn has to be over before the stored conversation is read.
  turn.join();

  const Json conversations = call("GetConversations");
  ASSERT_FALSE(conversations.empty());
  const Json messages = call("GetMessages", Json::array({conversations[0]["id"]}));
  ASSERT_FALSE(messages.empty());
  const Json& answer = messages.back();
  EXPECT_NE(answer["content"].get<std::string>().find("please use everything__echo now"), std::string::npos)
      << "the model was given the echo: " << answer.dump();
  // The steps are stored as JSON text inside the message, hence the second parse. A message
  // without them reads as an empty list and fails the count below instead of throwing.
  const Json steps = Json::parse(answer.value("tool_steps", "[]"));
  ASSERT_EQ(steps.size(), 1u) << answer.dump();
  EXPECT_EQ(steps[0]["tool"], "echo");
  // The step was reported as "confirm" on its way, but a single entry with its final state is
  // stored.
  EXPECT_EQ(steps[0]["state"], "done");
}

}  // namespace
}  // namespace quenlo::app::testing
