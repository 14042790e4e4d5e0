// The window's close request, the ways of stopping, and settings changed from several threads
// at once.
#include <barrier>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "config/config.h"
#include "store/store.h"

namespace quenlo::app::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

// An upper bound for work that runs behind the caller's back: a task that hangs fails its
// assertion instead of blocking the test run.
constexpr auto kBackgroundDeadline = 20s;

// Keeps the order in which the events were recorded, so a comparison checks the sequence of the
// stages as well as their names.
std::vector<std::string> progressStages(const RecordingEvents& events) {
  std::vector<std::string> stages;
  for (const auto& event : events.named("shutdown:progress")) stages.push_back(event.payload["stage"]);
  return stages;
}

config::Config withCloseAction(std::string action) {
  config::Config config = config::DefaultConfig();
  config.close_action = std::move(action);
  return config;
}

using LifecycleTest = AppTest;

TEST_F(LifecycleTest, TheSystemCloseFollowsTheCloseAction) {
  struct Case {
    std::string action;
    int hidden;
    int quits;
  };
  // For the system's close, "ask" behaves like "tray": the window is hidden once and nothing
  // quits. Just "exit" ends the run.
  for (const Case& c : {Case{"exit", 0, 1}, Case{"tray", 1, 0}, Case{"ask", 1, 0}}) {
    SCOPED_TRACE(c.action);
    // A fresh app and desktop for each action, so the counters start from zero and one case cannot
    // leak into the next.
    SeparateApp run;
    AppTestAccess::setConfig(*run.app, withCloseAction(c.action));
    EXPECT_TRUE(run.app->beforeClose()) << "the app hides the window or ends the run itself";
    // The hiding or quitting may still be under way when beforeClose returns, so the counters are
    // read after the background tasks have ended.
    ASSERT_TRUE(AppTestAccess::backgroundTasksEnd(*run.app, kBackgroundDeadline));
    EXPECT_EQ(run.desktop->hidden, c.hidden);
    EXPECT_EQ(run.desktop->quits, c.quits);
  }
}

TEST_F(LifecycleTest, TheChosenCloseActionIsHeldSavedAndAnswered) {
  // The last pair is an action the app does not know. It is answered as "ask", yet the file keeps
  // "minimise" exactly as it was given.
  const std::pair<std::string, std::string> cases[] = {
      {"exit", "exit"}, {"tray", "tray"}, {"ask", "ask"}, {"minimise", "ask"}};
  for (const auto& [action, answer] : cases) {
    ASSERT_TRUE(app().window().SetCloseAction(action));
    EXPECT_EQ(app().window().HandleCloseRequest(), answer) << action;
    auto saved = config::Load(dir / "config.json");
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(saved->config.close_action, action);
  }
}

TEST_F(LifecycleTest, ASecondExitRequestStopsNothingAgain) {
  AppTestAccess::setConfig(app(), config::DefaultConfig());
  app().GracefulExit();
  app().GracefulExit();
  // The answer is the opposite of the one for a first close request: holding the window back now
  // would block the exit that is already running.
  EXPECT_FALSE(app().beforeClose()) << "an exit under way lets the window close";
  ASSERT_TRUE(AppTestAccess::backgroundTasksEnd(app(), kBackgroundDeadline));
  app().shutdown();

  EXPECT_EQ(desktop->shown, 1);
  EXPECT_EQ(desktop->quits, 1);
  // One pair of stages after two exit requests and a shutdown shows that the stopping sequence ran
  // a single time.
  EXPECT_EQ(progressStages(*events), (std::vector<std::string>{"stopping_generation", "done"}));
}

TEST_F(LifecycleTest, APreparedStopKeepsTheDatabaseAndALaterExitOnlyQuits) {
  ASSERT_TRUE(AppTestAccess::loadConfiguration(app()));
  ASSERT_TRUE(AppTestAccess::openStores(app()));
  app().PrepareShutdown();
  // The key need not exist. What counts is that the query itself succeeds, which it could not do
  // on a closed database.
  EXPECT_TRUE(store::GetSetting(AppTestAccess::database(app()), "any")) << "the database is still open";

  app().GracefulExit();
  ASSERT_TRUE(AppTestAccess::backgroundTasksEnd(app(), kBackgroundDeadline));
  EXPECT_EQ(desktop->quits, 1);
  // PrepareShutdown has already done the stopping, so the later exit has no stages to report and
  // goes straight to quitting.
  EXPECT_THAT(progressStages(*events), IsEmpty());
}

// The fields each change below sets, as they stand after round `round`.
struct ChangedFields {
  // The order of these members matters: fieldsOf fills them by position, and three neighbouring
  // strings could be swapped without the compiler noticing.
  std::string close_action, rag_active_kb, model_path;
  bool rag_enabled;
  bool operator==(const ChangedFields&) const = default;
};

// Round 2 gives "exit", "kb-2", "models/m2.gguf" and true; round 3 gives "tray", "kb-3",
// "models/m3.gguf" and false. All four fields differ between neighbouring rounds, so a lost change
// shows up as the value of the round before.
ChangedFields afterRound(int round) {
  return {.close_action = round % 2 ? "tray" : "exit",
          .rag_active_kb = fmt::format("kb-{}", round),
          .model_path = fmt::format("models/m{}.gguf", round),
          .rag_enabled = round % 2 == 0};
}

ChangedFields fieldsOf(const config::Config& config) {
  return {config.close_action, config.rag_active_kb, config.model_path, config.rag_enabled};
}

TEST_F(LifecycleTest, SettingsChangedAtOnceAllSurviveInMemoryAndInConfigJson) {
  auto opened = rag::VectorStore::Open("");
  ASSERT_TRUE(opened) << opened.error().message();
  AppTestAccess::setConfig(app(), config::DefaultConfig());
  const Running& running = AppTestAccess::publishRunning(app(), {.store = std::move(*opened)});
  const auto saveModelPath = AppTestAccess::modelHooks(app()).saveModelPath;
  // Four setters, each changing one field of the same record by its own route. If one of them
  // wrote back a copy read before another's change, that other field would fall back to its old
  // value.
  const std::function<void(int)> changes[] = {
      [&](int round) { EXPECT_TRUE(app().window().SetCloseAction(afterRound(round).close_action)); },
      [&](int round) { EXPECT_TRUE(app().knowledge().SetActiveKnowledgeBase(running, afterRound(round).rag_active_kb)); },
      [&](int round) { EXPECT_TRUE(app().knowledge().SetRAGEnabled(afterRound(round).rag_enabled)); },
      [&](int round) { EXPECT_TRUE(saveModelPath(afterRound(round).model_path)); },
  };

  // Every round, each change runs once on its own thread, all released together; between
  // rounds the held record and the file must hold all of them.
  constexpr int kRounds = 60;
  // Written by the barrier's completion step alone, while the four threads are blocked in it, so
  // it needs no lock. The threads count with their own r, which stays in step with it.
  int round = 0;
  // Losses are gathered here and judged at the end, because the completion step is noexcept and an
  // exception leaving it would terminate the program.
  std::vector<std::string> lost;
  // The count is the number of changes, here four, so the check runs once all of them have
  // finished the round and before any starts the next.
  std::barrier roundEnd(std::ssize(changes), [&]() noexcept {
    if (fieldsOf(app().settings().GetConfig()) != afterRound(round)) lost.push_back(fmt::format("round {}: memory", round));
    auto saved = config::Load(dir / "config.json");
    if (!saved || fieldsOf(saved->config) != afterRound(round)) lost.push_back(fmt::format("round {}: file", round));
    ++round;
  });
  {
    // The jthreads join when this block closes, so the list of losses is complete when it is read
    // below.
    std::vector<std::jthread> threads;
    for (const auto& change : changes) {
      // The captured change refers to an element of the array outside, not to something that ends
      // with the loop step, so the running thread may keep using it.
      threads.emplace_back([&] {
        for (int r = 0; r < kRounds; ++r) {
          change(r);
          roundEnd.arrive_and_wait();
        }
      });
    }
  }
  EXPECT_THAT(lost, IsEmpty());
}

}  // namespace
}  // namespace quenlo::app::testing
