// The page's calls under load: fifty at once, of mixed kinds, while an answer streams and a
// document uploads. Every call must be answered — no deadlock, no dropped connection. How fast
// they are answered is measured by bench_bridge_load, not here.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "background_work.h"
#include "program_fixture.h"

namespace quenlo::app::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kConcurrentCalls = 50;
constexpr int kRoundsPerCaller = 4;

Json argumentsFor(const std::string& method) {
  if (method == "SearchMessages") return Json::array({"rivers"});
  if (method == "ListDocuments") return Json::array({"default"});
  return Json::array();
}

TEST(LoadTest, FiftyConcurrentCallsAreAllAnsweredWhileAnAnswerStreamsAndAnUploadRuns) {
  AppFolder folder;
  Program program(folder.path(), {{"STAND_IN_PIECE_MS", "20"}});
  ASSERT_TRUE(program.waitUntilReady(120s)) << program.output();

  BackgroundWork background(program);

  const std::vector<std::string> methods = {"GetConversations", "SearchMessages",     "GetServerStatus",   "GetConfig",
                                            "ListDocuments",    "ListKnowledgeBases", "GetAvailableModels"};
  std::atomic<int> unanswered = 0;
  std::vector<std::thread> callers;
  for (int c = 0; c < kConcurrentCalls; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < kRoundsPerCaller; ++round) {
        const std::string& method = methods[static_cast<size_t>(c + round) % methods.size()];
        const Json answer = program.call(method, argumentsFor(method));
        if (!answer.contains("result")) {
          ++unanswered;
          ADD_FAILURE() << method << ": " << answer.dump();
        }
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(unanswered, 0);
}

}  // namespace
}  // namespace quenlo::app::testing
