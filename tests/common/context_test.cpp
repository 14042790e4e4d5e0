/*
 * These tests build small trees of contexts from a background one and check how cancellation and
 * deadlines travel through them. Ending a context reaches the contexts derived from it, not the
 * one above, and err() then tells a cancel from a passed deadline. Waiting and callbacks are two
 * ways to learn of the same event.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quenlo {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancellingAParentEndsEveryDescendantButNotTheParentsParent) {
  auto root = Context::background().with_cancel();
  auto child = root.with_cancel();
  auto grandchild = child.with_timeout(1h);

  child.cancel();

  EXPECT_FALSE(root.done());
  ASSERT_TRUE(child.done());
  ASSERT_TRUE(grandchild.done());
  // The one-hour timeout has not passed, so the reason is the cancel inherited from child.
  EXPECT_TRUE(grandchild.err()->is(kCanceled));
}

TEST(Context, ADerivedContextOfACancelledOneStartsCancelled) {
  auto parent = Context::background().with_cancel();
  parent.cancel();
  EXPECT_TRUE(parent.with_cancel().done());
}

TEST(Context, DeadlinePassesWithoutAnyTimerAndTheEarliestOneWins) {
  auto outer = Context::background().with_timeout(20ms);
  auto inner = outer.with_timeout(1h);
  EXPECT_EQ(inner.deadline(), outer.deadline());
  EXPECT_FALSE(inner.done());

  // Returns after about 20ms, when the inherited deadline passes, not after the hour.
  EXPECT_TRUE(inner.wait_for(1h));
  EXPECT_TRUE(inner.err()->is(kDeadlineExceeded));
}

TEST(Context, WaitForWakesAtOnceOnCancelFromAnotherThread) {
  auto ctx = Context::background().with_cancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    ctx.cancel();
  });
  EXPECT_TRUE(ctx.wait_for(1h));
  canceller.join();
}

TEST(Context, CancelCallbacksRunOnceAndNotAfterTheSubscriptionIsGone) {
  auto ctx = Context::background().with_cancel();
  std::atomic<int> kept = 0, dropped = 0;
  auto subscription = ctx.on_cancel([&] { ++kept; });
  { auto gone = ctx.on_cancel([&] { ++dropped; }); }

  ctx.cancel();
  ctx.cancel();

  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  // The context is already cancelled, so the callback runs inside on_cancel itself.
  auto immediate = ctx.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace quenlo
