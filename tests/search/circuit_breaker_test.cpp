// The circuit breaker's state machine, on a clock that moves only when told.
#include "search/circuit_breaker.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace quenlo::search {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::ScriptedProvider;

// The tests drive the breaker directly through its record methods, so the scripted provider is
// there only to fill the constructor and is never called. The clock has to be declared before the
// breaker, because members are initialised in order of declaration and the breaker takes the
// clock.
class CircuitBreaker : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  ProviderWithCircuit breaker_{std::make_shared<ScriptedProvider>("p", std::vector{ScriptedProvider::empty("p")}),
                               CircuitSettings{.FailureThreshold = 3, .ResetTimeout = 30s},
                               {"general"}, clock_};
};

TEST_F(CircuitBreaker, OpensAtTheThresholdAndStaysOpenForTheResetTimeout) {
  // Two failures are one short of the threshold of 3, so the circuit stays closed.
  breaker_.recordFailure();
  breaker_.recordFailure();
  EXPECT_FALSE(breaker_.IsOpen());
  EXPECT_EQ(breaker_.snapshot().State, CircuitState::Closed);

  // The returned snapshot already includes this failure, so a caller need not ask for the state
  // separately.
  CircuitSnapshot opened = breaker_.recordFailure();
  EXPECT_EQ(opened.State, CircuitState::Open);
  EXPECT_EQ(opened.Failures, 3);
  EXPECT_EQ(opened.LastFailureAt, clock_->now());
  EXPECT_TRUE(breaker_.IsOpen());

  clock_->advance(30s);
  EXPECT_TRUE(breaker_.IsOpen());  // not yet more than the time-out
  clock_->advance(1ns);
  EXPECT_FALSE(breaker_.IsOpen());
  EXPECT_EQ(breaker_.snapshot().State, CircuitState::HalfOpen);
  EXPECT_FALSE(breaker_.IsOpen());  // half-open lets every asker through
}

TEST_F(CircuitBreaker, HalfOpenReopensOnAFailureWithAFreshTimerAndClosesOnASuccess) {
  for (int i = 0; i < 3; ++i) breaker_.recordFailure();
  clock_->advance(31s);
  ASSERT_FALSE(breaker_.IsOpen());

  // In the half-open state a single failure is enough to open the circuit again. The count runs on
  // from 3 to 4 rather than starting over.
  CircuitSnapshot reopened = breaker_.recordFailure();
  EXPECT_EQ(reopened.State, CircuitState::Open);
  EXPECT_EQ(reopened.Failures, 4);
  clock_->advance(20s);
  EXPECT_TRUE(breaker_.IsOpen());  // 20 s after the new failure, 51 s after the old one

  // 20 s plus 11 s make 31 s since the new failure, which is past the time-out again.
  clock_->advance(11s);
  ASSERT_FALSE(breaker_.IsOpen());
  breaker_.recordSuccess();
  EXPECT_EQ(breaker_.snapshot().State, CircuitState::Closed);
  EXPECT_EQ(breaker_.snapshot().Failures, 0);
  // Had the count survived the success, this failure would be the fifth and would open the
  // circuit.
  breaker_.recordFailure();
  EXPECT_FALSE(breaker_.IsOpen());  // counting starts again from zero
}

TEST_F(CircuitBreaker, ServesItsCategoriesExactlyOrAllWhenItHasNone) {
  EXPECT_TRUE(breaker_.serves("general"));
  EXPECT_FALSE(breaker_.serves("General"));
  EXPECT_FALSE(breaker_.serves("code"));
  // Default settings and an empty category list; the empty list means no restriction.
  ProviderWithCircuit everything(std::make_shared<ScriptedProvider>("p", std::vector{ScriptedProvider::empty("p")}),
                                 {}, {}, clock_);
  EXPECT_TRUE(everything.serves("anything"));
}

TEST(CircuitState, HasATextForm) {
  EXPECT_EQ(String(CircuitState::Closed), "closed");
  EXPECT_EQ(String(CircuitState::Open), "open");
  EXPECT_EQ(String(CircuitState::HalfOpen), "half-open");
  // 7 matches none of the named states, so this covers the fallback text.
  EXPECT_EQ(String(static_cast<CircuitState>(7)), "unknown");
}

}  // namespace
}  // namespace quenlo::search
