// The registry of cancellable knowledge-base work: one task per id while it runs, a cancel that
// reaches exactly that task, and an id freed when its task ends.
#include "app/knowledge_tasks.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace quenlo::app {
namespace {

TEST(KnowledgeTasks, ACancelReachesOnlyTheTaskOfItsId) {
  KnowledgeTasks tasks;
  auto upload = tasks.begin(Context::background(), "0123abcd");
  auto reembed = tasks.begin(Context::background(), "reembed:default");
  ASSERT_TRUE(upload && reembed);

  EXPECT_FALSE(tasks.cancel("reembed:other"));
  EXPECT_TRUE(tasks.cancel("reembed:default"));
  EXPECT_TRUE(reembed->ctx().done());
  EXPECT_TRUE(reembed->cancelledByUser());
  EXPECT_FALSE(upload->ctx().done());
  EXPECT_FALSE(upload->cancelledByUser());
}

TEST(KnowledgeTasks, TheParentsEndIsNoCancelByTheUser) {
  KnowledgeTasks tasks;
  Context app = Context::background().with_cancel();
  auto task = tasks.begin(app, "reembed:default");
  ASSERT_TRUE(task);
  app.cancel();
  EXPECT_TRUE(task->ctx().done());
  EXPECT_FALSE(task->cancelledByUser());
}

TEST(KnowledgeTasks, AnIdIsTakenUntilItsTaskEnds) {
  KnowledgeTasks tasks;
  std::optional<KnowledgeTasks::Running> first(*tasks.begin(Context::background(), "reembed:default"));
  auto twice = tasks.begin(Context::background(), "reembed:default");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is(kTaskRunning));

  // A moved task is still the one running: the moved-from handle ends nothing.
  std::optional<KnowledgeTasks::Running> moved(std::move(*first));
  first.reset();
  EXPECT_FALSE(tasks.begin(Context::background(), "reembed:default"));
  moved.reset();
  EXPECT_FALSE(tasks.cancel("reembed:default")) << "nothing runs under the id once its task ended";
  auto again = tasks.begin(Context::background(), "reembed:default");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->ctx().done()) << "a new task does not inherit an earlier cancel";
}

TEST(KnowledgeTasks, TasksStartCancelAndEndFromManyThreads) {
  KnowledgeTasks tasks;
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<int> cancelled(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string id = "task-" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        auto task = tasks.begin(Context::background(), id);
        if (!task) continue;
        // Every thread also tries to cancel its neighbour's task, which may or may not run.
        (void)tasks.cancel("task-" + std::to_string((t + 1) % kThreads));
        if (tasks.cancel(id) && task->ctx().done()) ++cancelled[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(cancelled[t], kRounds) << "thread " << t;
}

}  // namespace
}  // namespace quenlo::app
