// The client against the official servers, started as a user would configure them.
#include <signal.h>

#include <future>

#include "mcp_test_support.h"
#include "support/processes.h"

namespace quenlo::mcp {
namespace {

using namespace std::chrono_literals;
using testing::NodeServer;
using testing::ServerScript;
using testing::TextOf;
using testing::WaitForState;

// Each test gets its Servers from make(), which puts the fixture's temporary folder in place of
// any appDir in the options. The Servers object is local to the test and so is destroyed before
// app_, whose folder it uses.
class RealServers : public ::testing::Test {
 protected:
  std::unique_ptr<Servers> make(std::vector<ServerConfig> configs, ServersOptions options = {}) {
    options.appDir = app_.path();
    auto servers = std::make_unique<Servers>(std::move(options));
    servers->configure(std::move(configs));
    return servers;
  }
  // Dereferences the optional script path, so QUENLO_REQUIRE_SERVER has to run first in the test:
  // it skips when the package is not installed.
  ServerConfig everything() { return NodeServer("everything", *ServerScript("server-everything"), {"stdio"}); }

  quenlo::testing::TempDir app_;
  const Context ctx_ = Context::background();
};

TEST_F(RealServers, EverythingShakesHandsAndListsItsTools) {
  QUENLO_REQUIRE_SERVER("server-everything");
  auto servers = make({everything()});
  auto status = WaitForState(*servers, "everything", ServerState::ready);
  ASSERT_EQ(status.state, ServerState::ready) << status.error;
  EXPECT_EQ(status.protocolVersion, "2025-11-25");
  std::set<std::string> names;
  for (const auto& tool : status.tools) names.insert(tool.name);
  // Looks for a few names instead of comparing the whole list, so further tools do not break the
  // test.
  for (const char* expected : {"echo", "get-sum", "get-tiny-image", "trigger-long-running-operation"}) {
    EXPECT_TRUE(names.contains(expected)) << expected;
  }
  const auto echo = std::find_if(status.tools.begin(), status.tools.end(), [](const ToolInfo& t) { return t.name == "echo"; });
  ASSERT_NE(echo, status.tools.end());
  EXPECT_EQ(echo->title, "Echo Tool");
  // The tool's own schema decides: a text for "message" passes, the number 5 does not.
  EXPECT_TRUE(CheckArguments(echo->inputSchema, {{"message", "hi"}}));
  EXPECT_FALSE(CheckArguments(echo->inputSchema, {{"message", 5}}));
}

TEST_F(RealServers, CallResultsKeepTheirContentAndErrors) {
  QUENLO_REQUIRE_SERVER("server-everything");
  auto servers = make({everything()});

  // There is no wait for the ready state here: a call made during the start waits for it.
  auto echo = servers->call(ctx_, "everything", "echo", {{"message", "你好"}});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(TextOf(*echo), "Echo: 你好");
  EXPECT_FALSE(echo->isError);

  auto image = servers->call(ctx_, "everything", "get-tiny-image", nlohmann::json::object());
  ASSERT_TRUE(image) << image.error().message();
  auto picture = std::find_if(image->content.begin(), image->content.end(), [](const ContentItem& i) { return i.type == "image"; });
  ASSERT_NE(picture, image->content.end());
  EXPECT_EQ(picture->mimeType, "image/png");
  EXPECT_TRUE(picture->data.starts_with("iVBOR"));  // base64 of a PNG's signature

  auto structured = servers->call(ctx_, "everything", "get-structured-content", {{"location", "New York"}});
  ASSERT_TRUE(structured) << structured.error().message();
  EXPECT_TRUE(structured->structuredContent.is_object());

  // The server answers an unknown tool, and arguments of the wrong type, with an error result.
  for (auto [tool, arguments] : {std::pair<std::string, nlohmann::json>{"no-such-tool", nlohmann::json::object()},
                                 {"echo", {{"message", 5}}}}) {
    auto failed = servers->call(ctx_, "everything", tool, arguments);
    // Two levels of failure are kept apart. The call succeeded, since the server answered; that
    // the tool failed is told by isError, with the reason in the content.
    ASSERT_TRUE(failed) << failed.error().message();
    EXPECT_TRUE(failed->isError) << tool;
    EXPECT_FALSE(TextOf(*failed).empty());
  }
}

TEST_F(RealServers, FilesystemReadsAFileOfItsFolder) {
  QUENLO_REQUIRE_SERVER("server-filesystem");
  quenlo::testing::TempDir files;
  quenlo::testing::write_file(files / "notes.txt", "第一行\nsecond line\n");
  // The folder given as argument is the one the server allows reading from, which the second call
  // below relies on.
  auto servers = make({NodeServer("files", *ServerScript("server-filesystem"), {files.path().string()})});

  auto read = servers->call(ctx_, "files", "read_text_file", {{"path", (files / "notes.txt").string()}});
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_FALSE(read->isError);
  EXPECT_EQ(TextOf(*read), "第一行\nsecond line\n");

  auto outside = servers->call(ctx_, "files", "read_text_file", {{"path", "/etc/hostname"}});
  ASSERT_TRUE(outside) << outside.error().message();
  EXPECT_TRUE(outside->isError);  // outside the allowed folder
}

TEST_F(RealServers, StartsAtTheFirstCallWhenNotAtLaunch) {
  QUENLO_REQUIRE_SERVER("server-everything");
  auto config = everything();
  config.startOnLaunch = false;
  auto servers = make({config});
  // configure() alone must not start it; the call that follows does.
  EXPECT_EQ(servers->statuses().at(0).state, ServerState::stopped);
  auto echo = servers->call(ctx_, "everything", "echo", {{"message", "first"}});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(servers->statuses().at(0).state, ServerState::ready);
}

TEST_F(RealServers, AServerKilledMidCallFailsTheCallAndStartsAgainAtTheNext) {
  QUENLO_REQUIRE_SERVER("server-everything");
  auto servers = make({everything()});
  // The group is read only once the server is ready, so that there is a running process to name.
  ASSERT_EQ(WaitForState(*servers, "everything", ServerState::ready).state, ServerState::ready);
  const int group = servers->processGroups().at(0);

  // Runs on another thread because call() blocks until it has a result. The operation is asked to
  // last 60 seconds, so it is still open when the server is killed.
  auto pending = std::async(std::launch::async, [&] {
    return servers->call(ctx_, "everything", "trigger-long-running-operation", {{"duration", 60}, {"steps", 2}});
  });
  // Gives the call time to reach the server; killed earlier, the server would die idle and not in
  // the middle of a call.
  std::this_thread::sleep_for(300ms);
  // A negative id signals the whole process group, so children of the server die too.
  ASSERT_EQ(::kill(-group, SIGKILL), 0);
  auto killed = pending.get();  // the test's time-out would catch a call that hangs
  ASSERT_FALSE(killed);
  EXPECT_TRUE(killed.error().is(kServerFailed)) << killed.error().message();
  EXPECT_NE(killed.error().message().find("signal"), std::string::npos) << killed.error().message();
  EXPECT_EQ(servers->statuses().at(0).state, ServerState::failed);

  auto again = servers->call(ctx_, "everything", "echo", {{"message", "back"}});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(TextOf(*again), "Echo: back");
  // The start made by the second call counts as one restart, and the new group below shows it is a
  // new process.
  EXPECT_EQ(servers->statuses().at(0).restarts, 1);
  EXPECT_NE(servers->processGroups().at(0), group);
}

TEST_F(RealServers, RestartReplacesTheProcessAndResetsTheCount) {
  QUENLO_REQUIRE_SERVER("server-everything");
  auto servers = make({everything()});
  ASSERT_EQ(WaitForState(*servers, "everything", ServerState::ready).state, ServerState::ready);
  const int group = servers->processGroups().at(0);
  servers->restart("everything");
  // WaitForState returns the first status that matches, so a ready state alone does not prove a
  // new start. The changed group and the end of the old one do.
  auto status = WaitForState(*servers, "everything", ServerState::ready);
  ASSERT_EQ(status.state, ServerState::ready) << status.error;
  EXPECT_NE(servers->processGroups().at(0), group);
  EXPECT_TRUE(testing::WaitGroupGone(group));
  // A restart that was asked for is not counted, unlike the one after a crash.
  EXPECT_EQ(status.restarts, 0);
}

TEST_F(RealServers, ACancelledCallReturnsAndTheServerGoesOn) {
  QUENLO_REQUIRE_SERVER("server-everything");
  auto servers = make({everything()});
  // A child context: cancelling it leaves ctx_ usable for the call that follows.
  const Context stop = ctx_.with_cancel();
  auto pending = std::async(std::launch::async, [&] {
    return servers->call(stop, "everything", "trigger-long-running-operation", {{"duration", 60}, {"steps", 2}});
  });
  // Nothing waited for the ready state, so the cancel may strike during the start or during the
  // operation. Either way kCanceled is expected.
  std::this_thread::sleep_for(500ms);
  stop.cancel();
  auto cancelled = pending.get();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(kCanceled)) << cancelled.error().message();
  auto echo = servers->call(ctx_, "everything", "echo", {{"message", "still here"}});
  ASSERT_TRUE(echo) << echo.error().message();
  // Zero restarts means that the process which saw the cancel also answered the echo.
  EXPECT_EQ(servers->statuses().at(0).restarts, 0);
}

TEST_F(RealServers, EverythingOverStreamableHttp) {
  QUENLO_REQUIRE_SERVER("server-everything");
  const int port = quenlo::testing::free_loopback_port();
  quenlo::testing::SpawnEnvironment environment({{"PORT", std::to_string(port)}});
  // env looks node up in the PATH and then becomes it, so the spawned pid is node's own and
  // killing that one process is enough.
  std::vector<std::string> argv = {"/usr/bin/env", "node", ServerScript("server-everything")->string(), "streamableHttp"};
  std::vector<char*> pointers;
  // posix_spawn takes an array of pointers that ends with null. They point into the strings of
  // argv, which therefore must not change before the spawn.
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, pointers[0], nullptr, nullptr, pointers.data(), environment.envp()), 0);
  // Ends and reaps the server however the test is left, also when an ASSERT returns early. It is
  // declared before servers, so the client is destroyed first and can still reach the server while
  // closing.
  struct Reap {
    pid_t pid;
    ~Reap() { ::kill(pid, SIGKILL); ::waitpid(pid, nullptr, 0); }
  } reap{pid};

  auto servers = make({ServerConfig{.name = "remote", .url = "http://127.0.0.1:" + std::to_string(port) + "/mcp",
                                    .headers = {{"Authorization", "Bearer secret"}}}},
                      {.startTimeout = 2000ms});
  // The server takes a moment to listen: a start that finds nobody fails and is tried again.
  ServerStatus status;
  // A failed attempt takes the full 3 seconds of WaitForState plus 200 ms, so 50 attempts give up
  // after about 160 seconds. The start time-out of 2 seconds is shorter than the wait, so one
  // attempt is over before the next begins.
  for (int attempt = 0; attempt < 50 && status.state != ServerState::ready; ++attempt) {
    servers->restart("remote");
    status = WaitForState(*servers, "remote", ServerState::ready, std::chrono::seconds(3));
    if (status.state != ServerState::ready) std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(status.state, ServerState::ready) << status.error;
  EXPECT_EQ(status.protocolVersion, "2025-11-25");
  EXPECT_FALSE(status.tools.empty());
  auto echo = servers->call(ctx_, "remote", "echo", {{"message", "over http"}});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(TextOf(*echo), "Echo: over http");
}

// A program hosting Servers that is killed leaves no server behind: the direct child goes with
// the parent-death signal, node under a shell sees its input end, and what survives both is
// ended at the next start from the record file.
TEST_F(RealServers, NoServerOutlivesAKilledProgram) {
  QUENLO_REQUIRE_SERVER("server-filesystem");
  quenlo::testing::TempDir files;
  const std::string script = ServerScript("server-filesystem")->string();
  // With sh -c, the arguments after the command text become $0 and $1: here the script and the
  // folder it may read. The order of the two entries matters, because the groups are told apart by
  // position further down.
  std::vector<ServerConfig> configs = {
      // npx-like: the server is a grandchild, under a shell that waits for it.
      {.name = "files", .command = "sh", .args = {"-c", "node \"$0\" \"$1\"; exit 0", script, files.path().string()}},
      // A grandchild that ignores the end of its input.
      {.name = "stubborn", .command = "sh", .args = {"-c", "sleep 600 & node \"$0\" \"$1\"", script, files.path().string()}},
  };
  quenlo::testing::write_file(app_ / "servers.json", ToStoredJSON(configs).dump());
  const auto groupsFile = app_ / "groups.txt";
  // The host gets app_ as its app folder, the same one the later Servers opens, so that one finds
  // the record the host left.
  std::vector<std::string> argv = {QUENLO_MCP_HOST, app_.path().string(), (app_ / "servers.json").string(), groupsFile.string()};
  quenlo::testing::TestProcess host(argv, app_ / "host.log");
  ASSERT_TRUE(host.started());
  std::vector<pid_t> groups;
  // Waits up to 600 times 50 ms, 30 seconds. The host writes under another name and renames the
  // finished file, so a read never sees half a list. The vector is cleared each round to keep
  // groups from being counted twice.
  for (int i = 0; i < 600 && groups.size() < 2; ++i) {
    std::this_thread::sleep_for(50ms);
    groups.clear();
    std::istringstream listed(quenlo::testing::read_file(groupsFile));
    for (pid_t group; listed >> group;) groups.push_back(group);
  }
  ASSERT_EQ(groups.size(), 2u) << quenlo::testing::read_file(app_ / "host.log");
  // Kills the host alone and gives it no chance to stop its servers in order.
  host.kill();

  EXPECT_TRUE(testing::WaitGroupGone(groups[0])) << "the grandchild under a shell did not end with its input";
  // Must hold before going on: were the sleep already gone, the last check would pass without
  // showing that the next start ended it.
  ASSERT_TRUE(testing::GroupRuns(groups[1])) << "expected the stubborn sleep to survive until the next start";
  { Servers next({.appDir = app_.path()}); }
  EXPECT_TRUE(testing::WaitGroupGone(groups[1]));
}

}  // namespace
}  // namespace quenlo::mcp
