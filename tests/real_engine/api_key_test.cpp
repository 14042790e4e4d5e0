// The engine's access key: set through the page, in force from the next start, used by the
// program for every request and demanded by the engine from everyone else.
#include <gmock/gmock.h>

#include "real_engine_fixture.h"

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
  EXPECT_EQ(routerPropsStatus(folder, {}), 200) << "the engine asked for a key before one was set";
  EXPECT_EQ(program().call("SetServerAPIKey", {kKey}), kDone);
  EXPECT_EQ(result("HasServerAPIKey"), true);

  start();
  auto turn = send("", "hello with a key");
  EXPECT_TRUE(turn.answered()) << Json(turn.events).dump(1);

  EXPECT_EQ(routerPropsStatus(folder, {}), 401);
  EXPECT_EQ(routerPropsStatus(folder, {{"Authorization", "Bearer wrong-key"}}), 401);
  EXPECT_EQ(routerPropsStatus(folder, {{"Authorization", std::string("Bearer ") + kKey}}), 200);

  // Handed over in the environment: other users can read a process's arguments.
  auto engines = folder.engineProcesses();
  ASSERT_THAT(engines, SizeIs(1));
  const auto commandLine = quenlo::testing::read_file("/proc/" + std::to_string(engines[0]) + "/cmdline");
  EXPECT_THAT(commandLine, Not(HasSubstr(kKey)));
}

}  // namespace
}  // namespace quenlo::app::testing
