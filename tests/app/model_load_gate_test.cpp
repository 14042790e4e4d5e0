// The gate on model loads without an engine: who gets the claim while another load holds it,
// what a takeover waits for, and how engine loss and a stop end the running claim.
#include "app/model_load_gate.h"

#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace quenlo::app {
namespace {

using namespace std::chrono_literals;
using Rule = ModelLoadGate::Rule;

// A bound for a test that fails, not a measurement.
constexpr auto kLimit = 10s;

struct RuleCase {
  Claimant wanting;
  std::optional<Claimant> holder;
  Rule expected;
};

class ClaimRuleTest : public ::testing::TestWithParam<RuleCase> {};

std::string claimantName(Claimant claimant) {
  switch (claimant) {
    case Claimant::userSwitch: return "UserSwitch";
    case Claimant::defaultLoad: return "DefaultLoad";
    case Claimant::restartReload: return "RestartReload";
    case Claimant::monitorReload: return "MonitorReload";
  }
  return "Unknown";
}

std::string caseName(const ::testing::TestParamInfo<RuleCase>& info) {
  return claimantName(info.param.wanting) + "Over" + (info.param.holder ? claimantName(*info.param.holder) : "Nobody");
}

// Every pair of claimants, written out: the table is the rule the loads of the program follow.
INSTANTIATE_TEST_SUITE_P(
    EveryPair, ClaimRuleTest,
    ::testing::Values(
        RuleCase{Claimant::userSwitch, std::nullopt, Rule::take},
        RuleCase{Claimant::defaultLoad, std::nullopt, Rule::take},
        RuleCase{Claimant::restartReload, std::nullopt, Rule::take},
        RuleCase{Claimant::monitorReload, std::nullopt, Rule::take},
        // The user's choice overtakes only the default model's wait.
        RuleCase{Claimant::userSwitch, Claimant::defaultLoad, Rule::takeOver},
        RuleCase{Claimant::userSwitch, Claimant::userSwitch, Rule::refuse},
        RuleCase{Claimant::userSwitch, Claimant::restartReload, Rule::refuse},
        RuleCase{Claimant::userSwitch, Claimant::monitorReload, Rule::refuse},
        // Whatever held the claim ran on the engine that is gone.
        RuleCase{Claimant::restartReload, Claimant::userSwitch, Rule::takeOver},
        RuleCase{Claimant::restartReload, Claimant::defaultLoad, Rule::takeOver},
        RuleCase{Claimant::restartReload, Claimant::restartReload, Rule::takeOver},
        RuleCase{Claimant::restartReload, Claimant::monitorReload, Rule::takeOver},
        RuleCase{Claimant::defaultLoad, Claimant::userSwitch, Rule::refuse},
        RuleCase{Claimant::defaultLoad, Claimant::defaultLoad, Rule::refuse},
        RuleCase{Claimant::defaultLoad, Claimant::restartReload, Rule::refuse},
        RuleCase{Claimant::defaultLoad, Claimant::monitorReload, Rule::refuse},
        RuleCase{Claimant::monitorReload, Claimant::userSwitch, Rule::refuse},
        RuleCase{Claimant::monitorReload, Claimant::defaultLoad, Rule::refuse},
        RuleCase{Claimant::monitorReload, Claimant::restartReload, Rule::refuse},
        RuleCase{Claimant::monitorReload, Claimant::monitorReload, Rule::refuse}),
    caseName);

TEST_P(ClaimRuleTest, DecidesWhoLoads) {
  EXPECT_EQ(ModelLoadGate::rule(GetParam().wanting, GetParam().holder), GetParam().expected);
}

// The gate follows its rule: a claim nobody holds is taken; a second claimant is refused, or
// cancels the holder and gets the claim once the holder lets go.
TEST_P(ClaimRuleTest, TheGateFollowsTheRule) {
  const RuleCase& c = GetParam();
  ModelLoadGate gate(Context::background());
  if (!c.holder) {
    EXPECT_TRUE(gate.claim(c.wanting, "Beta"));
    return;
  }
  auto held = gate.claim(*c.holder, "Alpha");
  ASSERT_TRUE(held);

  auto wanting = std::async(std::launch::async, [&] { return gate.claim(c.wanting, "Beta"); });
  if (c.expected == Rule::refuse) {
    ASSERT_EQ(wanting.wait_for(kLimit), std::future_status::ready);
    EXPECT_FALSE(wanting.get());
    EXPECT_FALSE(held->ctx().done());
    return;
  }
  ASSERT_TRUE(held->ctx().wait_for(kLimit)) << "the holder is cancelled";
  EXPECT_EQ(wanting.wait_for(50ms), std::future_status::timeout) << "the claim follows only once the holder lets go";
  held->release();
  ASSERT_EQ(wanting.wait_for(kLimit), std::future_status::ready);
  auto taken = wanting.get();
  ASSERT_TRUE(taken);
  EXPECT_EQ(gate.state().switchingTo, "Beta");
}

TEST(ModelLoadGate, AClaimMarksTheSwitchUntilItIsLetGo) {
  ModelLoadGate gate(Context::background());
  gate.setCurrent("Alpha");
  gate.setReady(true);
  {
    auto claim = gate.claim(Claimant::userSwitch, "Beta");
    ASSERT_TRUE(claim);
    EXPECT_EQ(gate.state(), (ModelState{.current = "Alpha", .ready = true, .switching = true, .switchingTo = "Beta"}));
    auto moved = std::move(*claim);  // a claim handed to a task lets go once, when its last holder ends
  }
  EXPECT_EQ(gate.state(), (ModelState{.current = "Alpha", .ready = true}));
  EXPECT_TRUE(gate.claim(Claimant::monitorReload, "Alpha")) << "the claim is free again";
}

TEST(ModelLoadGate, EngineLossEndsTheRunningClaimAndMarksItLost) {
  ModelLoadGate gate(Context::background());
  gate.setReady(true);
  auto claim = gate.claim(Claimant::defaultLoad, "Alpha");
  ASSERT_TRUE(claim);
  EXPECT_FALSE(claim->engineLost());

  gate.loseEngine();
  EXPECT_TRUE(claim->ctx().done());
  EXPECT_TRUE(claim->engineLost());
  EXPECT_FALSE(gate.state().ready);
  claim->release();
  auto next = gate.claim(Claimant::defaultLoad, "Alpha");
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->engineLost()) << "the loss belongs to the claim it ended";
}

TEST(ModelLoadGate, AStopEndsTheClaimWakesTheWaiterAndRefusesEveryClaimAfter) {
  ModelLoadGate gate(Context::background());
  auto held = gate.claim(Claimant::userSwitch, "Alpha");
  ASSERT_TRUE(held);
  // A restart reload waits for the switch it cancelled; the switch does not let go here.
  auto waiting = std::async(std::launch::async, [&] { return gate.claim(Claimant::restartReload, "Alpha"); });
  ASSERT_TRUE(held->ctx().wait_for(kLimit));

  gate.stop();
  ASSERT_EQ(waiting.wait_for(kLimit), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(gate.stopped());
  held->release();
  EXPECT_FALSE(gate.claim(Claimant::userSwitch, "Beta"));
}

TEST(ModelLoadGate, TheParentsEndEndsEveryClaim) {
  const Context parent = Context::background().with_cancel();
  ModelLoadGate gate(parent);
  auto claim = gate.claim(Claimant::userSwitch, "Alpha");
  ASSERT_TRUE(claim);
  parent.cancel();
  EXPECT_TRUE(claim->ctx().done());
}

}  // namespace
}  // namespace quenlo::app
