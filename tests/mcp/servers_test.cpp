// The supervisor and the stdio client against fake servers that misbehave on demand
// (fixtures/fake_server.js): what the real servers cannot be made to do.
#include <future>

#include "mcp_test_support.h"

namespace quenlo::mcp {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::TextOf;
using testing::WaitForState;

// Each test starts one or more fake servers through make(), which collects their log lines in
// log_. The fake server reports what it receives there, so logged() lets a test see what reached
// the other side. make() replaces appDir and onLog in the given options and leaves the others
// alone.
class FakeServers : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running.
  void SetUp() override { QUENLO_REQUIRE_NODE(); }

  std::unique_ptr<Servers> make(std::vector<ServerConfig> configs, ServersOptions options = {}) {
    options.appDir = app_.path();
    options.onLog = [this](const std::string&, const std::string& line) {
      // Log lines may arrive from another thread while the test reads them, so log_ is touched
      // only under logMu_.
      std::lock_guard lock(logMu_);
      log_.push_back(line);
    };
    auto servers = std::make_unique<Servers>(std::move(options));
    servers->configure(std::move(configs));
    return servers;
  }
  // Compares whole lines; a part of a line does not match.
  bool logged(const std::string& line) {
    std::lock_guard lock(logMu_);
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }

  quenlo::testing::TempDir app_;
  const Context ctx_ = Context::background();
  std::mutex logMu_;
  std::vector<std::string> log_;
};

TEST_F(FakeServers, ToolListsAreFollowedAcrossPages) {
  auto servers = make({FakeServer("well")});
  auto status = WaitForState(*servers, "well", ServerState::ready);
  ASSERT_EQ(status.state, ServerState::ready) << status.error;
  std::vector<std::string> names;
  for (const auto& tool : status.tools) names.push_back(tool.name);
  // Compared as a list, so the order of the pages must be kept as well.
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "second", "third"}));
  EXPECT_EQ(status.protocolVersion, "2025-06-18");  // an older revision we speak is accepted
  EXPECT_EQ(status.tools.at(2).inputSchema, nlohmann::json({{"type", "object"}}));  // none given
}

// Each broken server fails the call at once with the reason, and is marked failed.
TEST_F(FakeServers, BrokenServersFailWithTheirReason) {
  struct Case {
    std::string mode;
    const ErrorKind* kind;
    std::string reason;  // part of the message
  };
  const Case cases[] = {
      {"garbage", &kProtocolError, "not JSON: Listening on port 3000"},
      {"oversized", &kProtocolError, "longer than 1048576 bytes"},
      {"old", &kServerFailed, "2023-01-01"},
      {"refuse", &kToolRefused, "Unknown tool: echo"},
      {"exit", &kServerFailed, "exit status 3 (cannot start: no licence)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // 1 << 20 is 1048576, the number expected in the message of the "oversized" case.
    auto servers = make({FakeServer(c.mode)}, {.maxMessageBytes = 1 << 20});
    auto result = servers->call(ctx_, c.mode, "echo", {{"text", "hi"}});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(*c.kind)) << result.error().message();
    EXPECT_NE(result.error().message().find(c.reason), std::string::npos) << result.error().message();
    EXPECT_NE(result.error().message().find(c.mode), std::string::npos) << "names the server";
    const auto state = servers->statuses().at(0).state;
    // A refused tool is still a proper answer, so that server stays ready. The other cases leave
    // it failed.
    EXPECT_EQ(state, c.kind == &kToolRefused ? ServerState::ready : ServerState::failed);
  }
}

TEST_F(FakeServers, ACallWithoutAnswerTimesOutAndIsCancelledAtTheServer) {
  auto servers = make({FakeServer("silent")}, {.callTimeout = 300ms});
  auto result = servers->call(ctx_, "silent", "echo", {{"text", "hi"}});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(kCallTimeout)) << result.error().message();
  // The call returns without waiting for the server to log the notice, so the log is polled for up
  // to 100 times 20 ms, 2 seconds.
  for (int i = 0; i < 100 && !logged("got notifications/cancelled"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(logged("got notifications/cancelled"));
  // One unanswered call is no reason to give the server up.
  EXPECT_EQ(servers->statuses().at(0).state, ServerState::ready);
}

TEST_F(FakeServers, ACancelledCallReturnsCanceledAndTellsTheServer) {
  auto servers = make({FakeServer("silent")});
  const Context stop = ctx_.with_cancel();
  auto pending = std::async(std::launch::async, [&] { return servers->call(stop, "silent", "echo", nlohmann::json::object()); });
  // Waits up to 5 seconds until the server has the call in hand. Cancelled earlier, it might never
  // have been sent, and no cancel notice would be due.
  for (int i = 0; i < 500 && !logged("got tools/call"); ++i) std::this_thread::sleep_for(10ms);
  stop.cancel();
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(kCanceled)) << result.error().message();
  for (int i = 0; i < 100 && !logged("got notifications/cancelled"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(logged("got notifications/cancelled"));
}

TEST_F(FakeServers, AChangedToolListIsReadAgainAndReported) {
  // Declared before servers so that they outlive it: the callback refers to both and may run as
  // long as servers exists.
  std::mutex mu;
  std::vector<ServerStatus> changes;
  auto servers = make({FakeServer("changing")}, {.onChange = [&](const ServerStatus& status) {
                        std::lock_guard lock(mu);
                        changes.push_back(status);
                      }});
  ASSERT_TRUE(servers->call(ctx_, "changing", "echo", nlohmann::json::object()));
  auto hasAdded = [](const ServerStatus& status) {
    return std::any_of(status.tools.begin(), status.tools.end(), [](const ToolInfo& t) { return t.name == "added"; });
  };
  // The new list is fetched after the call has returned, so it is polled for, up to 5 seconds.
  for (int i = 0; i < 250 && !hasAdded(servers->statuses().at(0)); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(hasAdded(servers->statuses().at(0)));
  // Declared after servers and so released before servers is destroyed; an onChange during that
  // would otherwise wait for mu forever.
  std::lock_guard lock(mu);
  EXPECT_TRUE(std::any_of(changes.begin(), changes.end(), hasAdded)) << "onChange told the new list";
}

TEST_F(FakeServers, AFailingServerIsStartedAgainOnlyUpToTheLimitUntilRestart) {
  auto servers = make({FakeServer("exit")}, {.maxRestarts = 2});
  // Five calls are more than the limit allows to start: the launch and two restarts make three
  // starts, and the remaining calls fail without another one.
  for (int call = 0; call < 5; ++call) EXPECT_FALSE(servers->call(ctx_, "exit", "echo", nlohmann::json::object()));
  EXPECT_EQ(servers->statuses().at(0).restarts, 2);
  size_t starts = 0;
  {
    // The inner block frees the lock before restart(), whose new start logs through the same
    // mutex.
    std::lock_guard lock(logMu_);
    starts = std::count(log_.begin(), log_.end(), "cannot start: no licence");
  }
  EXPECT_EQ(starts, 3u) << "the start at launch and two more";
  servers->restart("exit");
  WaitForState(*servers, "exit", ServerState::failed);
  // An explicit restart sets the count back, even though this start fails again.
  EXPECT_EQ(servers->statuses().at(0).restarts, 0);
}

TEST_F(FakeServers, ConfigurationDecidesWhatRunsAndWhatIsKnown) {
  auto disabled = FakeServer("well");
  disabled.name = "off";
  disabled.enabled = false;
  auto servers = make({FakeServer("well"), disabled});
  ASSERT_EQ(WaitForState(*servers, "well", ServerState::ready).state, ServerState::ready);

  // A name that is not configured and a server that is switched off give different errors, and the
  // second is not started by the call.
  auto unknown = servers->call(ctx_, "nobody", "echo", nlohmann::json::object());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(kUnknownServer));
  auto off = servers->call(ctx_, "off", "echo", nlohmann::json::object());
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().is(kServerFailed));
  EXPECT_EQ(servers->statuses().at(1).state, ServerState::stopped);

  // A change of the tool lists alone keeps the process; a change of its command replaces it.
  const int group = servers->processGroups().at(0);
  auto kept = servers->configuration();
  kept[0].disabledTools = {"second"};
  servers->configure(kept);
  // The list holds just one group, since the disabled server has no process.
  EXPECT_EQ(servers->processGroups(), std::vector<int>{group});
  EXPECT_EQ(servers->configuration().at(0).disabledTools, std::set<std::string>{"second"});
  // An added environment variable can reach a program only when it is started, so this change
  // needs a new process.
  kept[0].env["CHANGED"] = "1";
  servers->configure(kept);
  ASSERT_EQ(WaitForState(*servers, "well", ServerState::ready).state, ServerState::ready);
  EXPECT_NE(servers->processGroups().at(0), group);

  servers->configure({});
  EXPECT_TRUE(servers->statuses().empty());
}

TEST_F(FakeServers, AProgramThatCannotBeFoundFailsTheStart) {
  auto servers = make({ServerConfig{.name = "missing", .command = "no-such-program-here"}});
  auto status = WaitForState(*servers, "missing", ServerState::failed);
  // WaitForState also returns when its time is up, whatever the state, so the state is checked
  // again here.
  EXPECT_EQ(status.state, ServerState::failed);
  EXPECT_NE(status.error.find("no-such-program-here"), std::string::npos) << status.error;
}

}  // namespace
}  // namespace quenlo::mcp
