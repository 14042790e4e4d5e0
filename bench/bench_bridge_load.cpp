// The bridge under load: 50 page calls of mixed kinds at once, again and again, while an answer
// streams and a document uploads, over a history of 100,000 messages in 1,000 conversations.
// Reports the latency per method (p50, p99, max) and how many answers and documents the
// background finished meanwhile; a call that never returns (a deadlock) stops the run after a
// deadline instead of hanging it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "background_work.h"
#include "bench_history.h"
#include "program_fixture.h"

namespace {

using namespace quenlo;
using namespace std::chrono_literals;
using app::testing::AppFolder;
using app::testing::BackgroundWork;
using app::testing::Json;
using app::testing::Program;

constexpr int kConversations = 1000;
constexpr int kMessagesEach = 100;
constexpr int kConcurrentCalls = 50;
constexpr int kRoundsPerCaller = 20;

class Latencies {
 public:
  void add(const std::string& method, double ms) {
    std::lock_guard lock(mutex_);
    byMethod_[method].push_back(ms);
  }
  // p50, p99 and max per method; with onlyMedian the p50 alone, its name ending in suffix.
  void report(benchmark::State& state, bool onlyMedian = false, const std::string& suffix = "") {
    std::lock_guard lock(mutex_);
    for (auto& [method, values] : byMethod_) {
      std::ranges::sort(values);
      auto at = [&](double q) { return values[std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size())))]; };
      state.counters[method + suffix + "_p50_ms"] = at(0.50);
      if (onlyMedian) continue;
      state.counters[method + suffix + "_p99_ms"] = at(0.99);
      state.counters[method + suffix + "_max_ms"] = values.back();
    }
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<double>> byMethod_;
};

// The page's reading calls, as a user clicking around sends them.
const std::vector<std::string> kMethods = {"GetConversations", "GetMessages",   "SearchMessages",     "GetServerStatus",
                                           "GetConfig",        "ListDocuments", "ListKnowledgeBases", "GetAvailableModels"};

// One call, timed from sending it until its whole answer has arrived; whether it succeeded.
// The answer is not parsed: 50 callers parsing large answers would take the processor from
// the program being measured.
bool timedCall(const Program& program, const std::string& method, const std::vector<std::string>& conversationIds,
               std::mt19937& random, Latencies& latencies) {
  Json args = Json::array();
  if (method == "GetMessages") args.push_back(conversationIds[random() % conversationIds.size()]);
  if (method == "SearchMessages") args.push_back("rivers");
  if (method == "ListDocuments") args.push_back("default");
  const auto started = std::chrono::steady_clock::now();
  auto answer = program.callRaw(method, args);
  latencies.add(method, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  const bool succeeded = answer.status == 200 && answer.body.starts_with(R"({"result":)");
  if (!succeeded) std::cerr << "bridge load: " << method << " failed: " << answer.status << " " << answer.body << "\n";
  return succeeded;
}

// The background answers and uploads need the engine's model: until it is loaded each of them is
// refused at once, and the upload loop only posts its 87 KB body again and again.
bool modelReady(const std::vector<Json>& statuses) {
  return std::ranges::any_of(statuses, [](const Json& status) { return status.value("model_ready", false); });
}

// What the background did, told by the program: pieces of answers streamed, answers streamed to
// their end and stored, and documents in the knowledge base the uploads go to.
struct BackgroundCounts {
  int pieces = 0;
  int answers = 0;
  size_t documents = 0;
};

BackgroundCounts backgroundCounts(const Program& program) {
  BackgroundCounts counts;
  for (const auto& event : program.events().all()) {
    if (event["name"] != "chat:stream") continue;
    if (event["payload"]["type"] == "token") ++counts.pieces;
    if (event["payload"]["type"] == "assistant_message") ++counts.answers;
  }
  const Json documents = program.call("ListDocuments", {"default"})["result"];
  if (documents.is_array()) counts.documents = documents.size();
  return counts;
}

// Each method alone, a few times, for the latency the load adds to compare against.
void measureAlone(const Program& program, const std::vector<std::string>& conversationIds, benchmark::State& state) {
  Latencies alone;
  std::mt19937 random(7);
  for (int round = 0; round < 5; ++round) {
    for (const auto& method : kMethods) timedCall(program, method, conversationIds, random, alone);
  }
  alone.report(state, true, "_alone");
}

void mixedCallsUnderLoad(benchmark::State& state) {
  AppFolder folder;
  bench::fillDatabase(folder.path(), kConversations, kMessagesEach);
  Program program(folder.path(), {{"STAND_IN_PIECE_MS", "20"}});
  if (!program.waitUntilReady(120s)) return state.SkipWithError("the program did not become ready");
  if (!modelReady(program.events().waitFor("server:status", modelReady, 120s))) {
    return state.SkipWithError("the engine's model did not become ready");
  }
  std::vector<std::string> ids;
  const Json conversations = program.call("GetConversations");
  for (const auto& c : conversations["result"]) ids.push_back(c["id"]);
  if (ids.size() < kConversations) return state.SkipWithError("the stored history is not all there");

  measureAlone(program, ids, state);
  Latencies latencies;
  std::atomic<int> failures = 0;
  const BackgroundCounts before = backgroundCounts(program);
  for (auto _ : state) {
    BackgroundWork background(program);
    std::atomic<bool> finished = false;
    std::thread watchdog([&] {
      for (int waited = 0; waited < 600 && !finished; ++waited) std::this_thread::sleep_for(1s);
      if (!finished) {
        std::cerr << "bridge load: calls still running after 10 minutes, a deadlock\n";
        std::_Exit(2);
      }
    });
    std::vector<std::thread> callers;
    for (int c = 0; c < kConcurrentCalls; ++c) {
      callers.emplace_back([&, c] {
        std::mt19937 random(static_cast<unsigned>(c));
        for (int round = 0; round < kRoundsPerCaller; ++round) {
          const std::string& method = kMethods[random() % kMethods.size()];
          if (!timedCall(program, method, ids, random, latencies)) ++failures;
        }
      });
    }
    for (auto& caller : callers) caller.join();
    finished = true;
    watchdog.join();
  }
  latencies.report(state);
  state.counters["failed_calls"] = failures.load();
  const BackgroundCounts after = backgroundCounts(program);
  state.counters["background_answer_pieces"] = after.pieces - before.pieces;
  state.counters["background_answers"] = after.answers - before.answers;
  state.counters["background_documents"] = static_cast<double>(after.documents - before.documents);
}

// The conversation list alone, the call the page makes most: 1,000 conversations.
void conversationListAlone(benchmark::State& state) {
  AppFolder folder;
  bench::fillDatabase(folder.path(), kConversations, 1);
  Program program(folder.path());
  if (!program.waitUntilReady(120s)) return state.SkipWithError("the program did not become ready");
  for (auto _ : state) {
    auto answer = program.callRaw("GetConversations");
    if (answer.status != 200) return state.SkipWithError(("GetConversations failed: " + answer.body).c_str());
  }
}

BENCHMARK(conversationListAlone)->Name("GetConversations_1000_alone")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(mixedCallsUnderLoad)->Name("bridge_50_concurrent_calls_100k_messages")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
