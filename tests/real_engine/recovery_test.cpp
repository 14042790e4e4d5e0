// The engine taken away under the program: its model's process or the whole engine killed, and
// the model put to sleep by the engine itself. Each time the next message is answered.
#include <gmock/gmock.h>

#include <csignal>

#include "real_engine_fixture.h"

namespace quenlo::app::testing {
namespace {

using ::testing::SizeIs;

using RealEngineRecoveryTest = RealEngineTest;

bool notReady(const Json& status) { return !status.value("model_ready", false); }

void killModelProcess(const RealEngineFolder& folder) {
  for (pid_t pid : folder.modelProcesses(kTinyChatA)) ::kill(pid, SIGKILL);
}

// The engine runs in a process group of its own, its model instances with it.
void killWholeEngine(const RealEngineFolder& folder) {
  auto engines = folder.engineProcesses();
  ASSERT_THAT(engines, SizeIs(1));
  const pid_t group = ::getpgid(engines[0]);
  ASSERT_GT(group, 0);
  // The program was started in the tests' group: killing that group would kill them all.
  ASSERT_NE(group, ::getpgrp()) << "the engine did not get a process group of its own";
  ::kill(-group, SIGKILL);
}

struct KillCase {
  const char* what;
  void (*kill)(const RealEngineFolder&);
};

void PrintTo(const KillCase& killCase, std::ostream* out) { *out << killCase.what; }

class RealEngineKillTest : public RealEngineTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(RealEngineKillTest, TheNextMessageIsAnsweredAfterTheKill) {
  start();
  auto first = send("", "hello");
  ASSERT_TRUE(first.answered());
  const auto modelBefore = folder.modelProcesses(kTinyChatA);
  ASSERT_THAT(modelBefore, SizeIs(1));

  const size_t from = eventCount("server:status");
  GetParam().kill(folder);
  ASSERT_FALSE(HasFatalFailure());
  auto outage = waitForEvent("server:status", from, notReady);
  ASSERT_TRUE(outage) << "no status reported the loss";
  ASSERT_TRUE(waitForModelReady(kTinyChatA.name, *outage + 1)) << program().output();

  const auto modelAfter = folder.modelProcesses(kTinyChatA);
  ASSERT_THAT(modelAfter, SizeIs(1));
  EXPECT_NE(modelAfter, modelBefore);
  auto next = send(first.conversationId, "are you back?");
  EXPECT_TRUE(next.answered()) << Json(next.events).dump(1);
  // The tiny model's random answer may be ended by the engine before its first word; then there
  // is nothing to store.
  EXPECT_THAT(messages(first.conversationId), SizeIs(next.text("token").empty() ? 3 : 4));
}

INSTANTIATE_TEST_SUITE_P(Kills, RealEngineKillTest,
                         ::testing::Values(KillCase{"TheModelProcess", killModelProcess},
                                           KillCase{"TheWholeEngine", killWholeEngine}),
                         [](const auto& info) { return std::string(info.param.what); });

// The engine puts an idle model to sleep; the next message wakes it and is answered.
TEST_F(RealEngineRecoveryTest, ASleepingModelWakesForTheNextMessage) {
  folder.writeConfig({{"sleep_idle_seconds", 2}});
  start();
  // Nothing tells the program when the engine puts a model to sleep: the picker shows it.
  const auto deadline = std::chrono::steady_clock::now() + kLoadWait;
  while (modelEntry(kTinyChatA.name)["status"] != "sleeping" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(modelEntry(kTinyChatA.name)["status"], "sleeping");
  EXPECT_EQ(result("GetServerStatus")["model_ready"], true);

  auto turn = send("", "wake up");
  EXPECT_TRUE(turn.answered()) << Json(turn.events).dump(1);
  EXPECT_EQ(messages(turn.conversationId).back()["content"], turn.text("token"));
}

}  // namespace
}  // namespace quenlo::app::testing
