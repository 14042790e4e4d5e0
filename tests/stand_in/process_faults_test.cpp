// Faults of the whole engine process, chosen by environment variables, and its clean stop.
#include "engine_test_support.h"

#include <gmock/gmock.h>

namespace quenlo::testing {
namespace {

using ::testing::HasSubstr;

TEST(StandInProcessFaults, ExitsByItselfWithTheChosenStatus) {
  StandInOptions options;
  options.env = {{"STAND_IN_EXIT_AFTER_SECONDS", "0.5"}, {"STAND_IN_EXIT_STATUS", "3"},
                 {"STAND_IN_EXIT_MESSAGE", "GGML_ASSERT(ctx) failed"}};
  auto engine = start_engine(options);
  ASSERT_TRUE(engine);
  // The awaited status 3 comes from STAND_IN_EXIT_STATUS, which tells this exit apart from the
  // status 1 seen when none is chosen.
  EXPECT_EQ(engine->wait_for_exit(std::chrono::seconds(10)), 3);
  EXPECT_THAT(engine->output(), HasSubstr("GGML_ASSERT(ctx) failed"));
}

TEST(StandInProcessFaults, ExitOnlyWithFlagSparesOtherCommandLines) {
  StandInOptions options;
  options.env = {{"STAND_IN_EXIT_AFTER_SECONDS", "0.5"}, {"STAND_IN_EXIT_ONLY_WITH_FLAG", "--spec-type"}};
  auto spared = start_engine(options);
  // Both engines get the same environment, so the added flag is the only difference between them.
  options.flags = {"--spec-type", "draft-mtp"};
  auto doomed = start_engine(options);
  ASSERT_TRUE(spared && doomed);
  EXPECT_EQ(doomed->wait_for_exit(std::chrono::seconds(10)), 1);
  // Asked only after the second engine has gone. The first one started earlier, so its own 0.5
  // seconds have passed too, and an answer now shows that it was really spared.
  EXPECT_EQ(get_json(*spared, "/health").status, 200);
}

TEST(StandInProcessFaults, HealthThatNeverTurnsReady) {
  StandInOptions options;
  options.env = {{"STAND_IN_HEALTH_NEVER_READY", "1"}};
  options.wait_until_healthy = false;
  auto engine = start_engine(options);
  ASSERT_TRUE(engine);
  EXPECT_FALSE(engine->wait_until_healthy(std::chrono::milliseconds(300)));
  const HttpAnswer health = get_json(*engine, "/health");
  EXPECT_EQ(health.status, 503);
  // Compares the raw text, so the order of the keys counts as well as their values.
  EXPECT_EQ(health.text, R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})");
}

TEST(StandInProcessFaults, HealthThatTurnsReadyLate) {
  StandInOptions options;
  options.env = {{"STAND_IN_HEALTH_READY_AFTER_SECONDS", "0.5"}};
  options.wait_until_healthy = false;
  auto engine = start_engine(options);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->wait_until_healthy(std::chrono::seconds(10)));
  EXPECT_EQ(get_json(*engine, "/health").body, Json({{"status", "ok"}}));
}

TEST(StandInProcessFaults, StopsCleanlyOnSigtermEvenWithAStalledStream) {
  StandInOptions options = two_model_options();
  // The stream goes quiet after it has begun, which leaves a request open on the engine's side.
  options.faults = "[chat]\nstream-stall-after = 1\n";
  auto engine = start_engine(options);
  ASSERT_TRUE(engine);
  // The one-second read timeout frees the client from the stalled stream; with the default it
  // would wait 30 seconds. The result is dropped because only the stop that follows is under test.
  stream_chat(*engine, user_message("chat", "hi"), std::chrono::seconds(1));
  EXPECT_EQ(engine->stop(), 0);
  EXPECT_THAT(engine->output(), HasSubstr("cleaning up before exit"));
}

}  // namespace
}  // namespace quenlo::testing
