// The engine's access key: one of the run's own until the user sets one through the page, which
// is in force from the next start; used by the program for every request and demanded by the
// engine from everyone else.
#include <gmock/gmock.h>

#include "real_engine_fixture.h"
#include "support/local_server.h"

namespace quenlo::app::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

using RealEngineKeyTest = RealEngineTest;

constexpr char kKey[] = "sk-real-engine-test-4f1c9a";

int routerPropsStatus(const RealEngineFolder& folder, const httplib::Headers& headers) {
  auto engine = engineClient(folder);
  auto answer = engine.Get("/props", headers);
  return answer ? answer->status : -1;
}

TEST_F(RealEngineKeyTest, TheKeyIsInForceAfterARestart) {
  start();
  EXPECT_EQ(result("HasServerAPIKey"), false);
  // Without the user's key the engine demands the run's own, which no other program knows.
  EXPECT_EQ(routerPropsStatus(folder, {}), 401) << "the engine answered a caller without a key";
  const std::string runKey = folder.engineKey();
  EXPECT_EQ(runKey.size(), 64u);
  EXPECT_EQ(routerPropsStatus(folder, {{"Authorization", "Bearer " + runKey}}), 200);
  EXPECT_EQ(program().call("SetServerAPIKey", {kKey}), kDone);
  EXPECT_EQ(result("HasServerAPIKey"), true);

  start();
  auto turn = send("", "hello with a key");
  EXPECT_TRUE(turn.answered()) << Json(turn.events).dump(1);

  EXPECT_EQ(routerPropsStatus(folder, {}), 401);
  EXPECT_EQ(routerPropsStatus(folder, {{"Authorization", "Bearer wrong-key"}}), 401);
  EXPECT_EQ(routerPropsStatus(folder, {{"Authorization", std::string("Bearer ") + kKey}}), 200);
  EXPECT_EQ(routerPropsStatus(folder, {{"Authorization", "Bearer " + runKey}}), 401) << "the user's key wins";

  // Handed over in the environment: other users can read a process's arguments.
  auto engines = folder.engineProcesses();
  ASSERT_THAT(engines, SizeIs(1));
  const auto commandLine = quenlo::testing::read_file("/proc/" + std::to_string(engines[0]) + "/cmdline");
  EXPECT_THAT(commandLine, Not(HasSubstr(kKey)));
}

// A program already answering on the configured port, as a stale engine or another user's server
// would, is sent nothing: the engine starts on another port, the console says which, and the
// answers come from it.
TEST_F(RealEngineKeyTest, AProgramHoldingTheConfiguredPortIsSentNothing) {
  quenlo::testing::LocalServer squatter;
  const auto answerEverything = [](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"success":true,"data":[]})", "application/json");
  };
  squatter.on_get(".*", answerEverything);
  squatter.on_post(".*", answerEverything);
  squatter.start();
  folder.writeConfig({{"port", squatter.port()}, {"api_base", squatter.url()}});

  start();
  auto turn = send("", "hello from the right engine");
  EXPECT_TRUE(turn.answered()) << Json(turn.events).dump(1);
  EXPECT_THAT(squatter.requests(), ::testing::IsEmpty());
  EXPECT_THAT(folder.logLinesWith("the configured port is taken"), SizeIs(1));
}

}  // namespace
}  // namespace quenlo::app::testing
