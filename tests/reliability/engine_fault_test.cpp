// Answers while the engine fails under them: the engine killed, the stream cut or garbled, the
// user stopping. Every answer must end (done, stopped or error, never a hang), the engine must
// come back, and no engine process may outlive the program.
#include <gmock/gmock.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "reliability_checks.h"

namespace quenlo::app::testing {
namespace {

using namespace std::chrono_literals;

bool modelReady(const std::vector<Json>& statuses) {
  return std::ranges::any_of(statuses, [](const Json& s) { return s.value("model_ready", false); });
}

bool isEnd(const Json& event) {
  return event["type"] == "done" || event["type"] == "stopped" || event["type"] == "error";
}

// One answer's stream events: those of the conversation its send created, the first `skip`
// events of the program left out. Other answers' events (a replaced send's "stopped") are not
// this answer's.
std::vector<Json> eventsOfNewConversation(const std::vector<Json>& all, size_t skip) {
  std::string conversation;
  std::vector<Json> own;
  for (size_t i = skip; i < all.size(); ++i) {
    if (conversation.empty() && all[i]["type"] == "conversation_created") conversation = all[i]["conversation_id"];
    if (!conversation.empty() && all[i]["conversation_id"] == conversation) own.push_back(all[i]);
  }
  return own;
}

// Sends a question in a new conversation and waits until its answer has ended.
std::vector<Json> ask(const Program& program, const std::string& text, std::chrono::seconds timeout = 90s) {
  const size_t before = program.events().waitFor("chat:stream", [](auto&) { return true; }, 0s).size();
  program.call("SendMessage", {{{"conversation_id", ""}, {"content", text}, {"search_mode", "off"}}});
  auto all = program.events().waitFor(
      "chat:stream",
      [&](const std::vector<Json>& events) {
        auto own = eventsOfNewConversation(events, before);
        return !own.empty() && isEnd(own.back());
      },
      timeout);
  return eventsOfNewConversation(all, before);
}

bool sawToken(const std::vector<Json>& events) {
  return std::ranges::any_of(events, [](const Json& e) { return e["type"] == "token"; });
}

std::string lastType(const std::vector<Json>& events) { return events.empty() ? "" : events.back()["type"].get<std::string>(); }

// The engine is back when a question gets a whole answer again.
bool answersAgain(const Program& program) {
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (lastType(ask(program, "are you back?", 30s)) == "done") return true;
    std::this_thread::sleep_for(1s);
  }
  return false;
}

enum class Fault { KillEngine, CutStream, GarbledStream, UserStops };

struct Scenario {
  const char* name;
  Fault fault;
  std::vector<std::string> endings;  // acceptable last events of the struck answer
};

class EngineFaultTest : public ::testing::Test {
 protected:
  void writeFaults(const std::string& text) const { std::ofstream(faults) << text; }
  pid_t currentEngine() const {
    auto records = quenlo::testing::read_launch_records(launches);
    return records.empty() ? -1 : records.back()["pid"].get<pid_t>();
  }

  AppFolder folder;
  std::filesystem::path launches = folder.path() / "launches.jsonl";
  std::filesystem::path faults = folder.path() / "faults.ini";
};

TEST_F(EngineFaultTest, EveryAnswerEndsAndTheEngineComesBack) {
  writeFaults("");
  Program program(folder.path(), {{"STAND_IN_RECORD", launches.string()}, {"STAND_IN_FAULTS", faults.string()}, {"STAND_IN_PIECE_MS", "40"}});
  ASSERT_TRUE(program.waitUntilReady(60s)) << program.output();
  ASSERT_TRUE(modelReady(program.events().waitFor("server:status", modelReady, 60s))) << program.output();

  const std::vector<Scenario> scenarios = {
      {"engine killed mid-answer", Fault::KillEngine, {"error", "done"}},
      {"stream cut without its end", Fault::CutStream, {"error", "done"}},
      {"garbage around the chunks", Fault::GarbledStream, {"done"}},
      {"user stops", Fault::UserStops, {"stopped", "done"}},
  };
  auto random = seededRandom();
  const int rounds = reliabilityCycles(1);
  for (int round = 0; round < rounds; ++round) {
    for (const auto& scenario : scenarios) {
      SCOPED_TRACE(scenario.name);
      if (scenario.fault == Fault::CutStream) writeFaults("[*]\nstream-cut-after = " + std::to_string(2 + random() % 6) + "\n");
      if (scenario.fault == Fault::GarbledStream) writeFaults("[*]\nstream-garbage = 1\n");
      std::vector<Json> struck;
      std::thread strike;
      if (scenario.fault == Fault::KillEngine || scenario.fault == Fault::UserStops) {
        // Strikes once the answer has begun to stream.
        const size_t before = program.events().waitFor("chat:stream", [](auto&) { return true; }, 0s).size();
        strike = std::thread([&, before] {
          program.events().waitFor("chat:stream", [&](const std::vector<Json>& all) { return sawToken(eventsOfNewConversation(all, before)); }, 30s);
          std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
          if (scenario.fault == Fault::KillEngine) ::kill(currentEngine(), SIGKILL);
          else program.call("StopGeneration");
        });
      }
      struck = ask(program, "tell me a story");
      if (strike.joinable()) strike.join();
      EXPECT_THAT(scenario.endings, ::testing::Contains(lastType(struck))) << "the answer did not end: " << program.output();
      if (lastType(struck) != "done" && sawToken(struck)) {
        // What the user saw before the failure is kept.
        const Json messages = program.call("GetMessages", {struck.front()["conversation_id"]});
        EXPECT_TRUE(std::ranges::any_of(messages.at("result"), [](const Json& m) { return m["role"] == "assistant" && !m["content"].get<std::string>().empty(); }))
            << messages.dump();
      }
      writeFaults("");
      EXPECT_TRUE(answersAgain(program)) << program.output();
    }
  }

  const auto engines = quenlo::testing::read_launch_records(launches);
  EXPECT_GE(engines.size(), 2u) << "the killed engine was not started again";
  program.signal(SIGTERM);
  EXPECT_EQ(program.waitForExit(30s), 0);
  for (const auto& record : engines) EXPECT_FALSE(quenlo::testing::process_runs(record["pid"].get<pid_t>())) << "orphaned engine " << record["pid"];
}

}  // namespace
}  // namespace quenlo::app::testing
