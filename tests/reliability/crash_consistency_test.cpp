// The program killed with SIGKILL at random moments while answers stream, documents upload and
// settings save, then started again: nothing stored before the kill may be lost or damaged, and
// no engine of the killed run may outlive the restart.
#include <csignal>

#include <atomic>
#include <set>
#include <thread>

#include "reliability_checks.h"
#include "support/base64.h"

namespace quenlo::app::testing {
namespace {

using namespace std::chrono_literals;

bool modelReady(const std::vector<Json>& statuses) {
  return std::ranges::any_of(statuses, [](const Json& s) { return s.value("model_ready", false); });
}

// A plain-text document long enough for several chunks.
std::string documentText(int number) {
  std::string text;
  // Lines of 61 to 63 characters for document 0, whose text comes to 18,790 characters.
  for (int line = 0; line < 300; ++line) {
    text += "Document " + std::to_string(number) + " line " + std::to_string(line) + " talks about rivers, mountains and weather.\n";
  }
  return text;
}

// Work that keeps the program busy until the kill: answers, uploads and settings saves.
class Workload {
 public:
  explicit Workload(const Program& program) : program_(program) {
    threads_.emplace_back([this] { chat(); });
    threads_.emplace_back([this] { upload(); });
    threads_.emplace_back([this] { saveSettings(); });
  }
  // stop() skips threads that are already joined, so the test's explicit call and this one can
  // both run.
  ~Workload() { stop(); }

  void stop() {
    // The flag is looked at only between calls, so the joins below wait for calls already under
    // way.
    stopping_ = true;
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  std::set<std::string> uploaded() const {
    std::lock_guard lock(mutex_);
    return uploaded_;
  }

 private:
  void chat() {
    for (int turn = 0; !stopping_; ++turn) {
      program_.call("SendMessage", {{{"conversation_id", ""}, {"content", "question " + std::to_string(turn)}, {"search_mode", "off"}}});
      std::this_thread::sleep_for(300ms);
    }
  }
  void upload() {
    for (int number = 0; !stopping_; ++number) {
      // Numbering restarts at 0 with each Workload in the same process; the clock value keeps the
      // names of later cycles apart.
      const std::string name = "doc-" + std::to_string(::getpid()) + "-" + std::to_string(number) + "-" +
                               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".txt";
      auto answer = program_.call("UploadDocument", {"default", name, quenlo::testing::base64(documentText(number)), "text/plain"});
      // Only an acknowledged upload is noted. One cut off by the kill may or may not be stored,
      // and the test claims nothing about it.
      if (answer.contains("result")) {
        std::lock_guard lock(mutex_);
        uploaded_.insert(name);
      }
    }
  }
  void saveSettings() {
    for (int round = 0; !stopping_; ++round) {
      auto config = program_.call("GetConfig")["result"];
      if (!config.is_object()) continue;
      // Runs from 0.5 to 1.4 and starts over: round 13 gives 0.8.
      config["temperature"] = 0.5 + (round % 10) * 0.1;
      config["system_prompt"] = "round " + std::to_string(round);
      program_.call("UpdateConfig", {config});
    }
  }

  // A reference: the program must outlive the workload, which the test ensures by declaring the
  // workload after it.
  const Program& program_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::set<std::string> uploaded_;
  std::vector<std::thread> threads_;
};

class CrashConsistencyTest : public ::testing::Test {
 protected:
  std::unique_ptr<Program> start() {
    auto program = std::make_unique<Program>(
        folder.path(), std::map<std::string, std::string>{{"STAND_IN_RECORD", launches.string()}, {"STAND_IN_PIECE_MS", "20"}});
    EXPECT_TRUE(program->waitUntilReady(60s)) << program->output();
    // The list that waitFor hands back is checked again, so a wait that ended without a ready
    // status fails the test.
    EXPECT_TRUE(modelReady(program->events().waitFor("server:status", modelReady, 60s))) << program->output();
    return program;
  }
  std::vector<pid_t> recordedEngines() const {
    std::vector<pid_t> pids;
    for (const auto& record : quenlo::testing::read_launch_records(launches)) pids.push_back(record["pid"].get<pid_t>());
    return pids;
  }
  std::filesystem::path data() const { return folder.path() / "data"; }

  AppFolder folder;
  std::filesystem::path launches = folder.path() / "launches.jsonl";
};

TEST_F(CrashConsistencyTest, NothingStoredBeforeAKillIsLost) {
  auto random = seededRandom();
  std::uniform_int_distribution<int> killAfterMs(100, 2500);
  std::string keyBytes;
  // This map and the set below outlive a cycle: they are filled just before one kill and checked
  // after the next start. In the first cycle both are empty and nothing is compared.
  std::map<std::string, std::string> storedBeforeKill;
  std::set<std::string> uploadedBeforeKill;

  const int cycles = reliabilityCycles(10);
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    // Read before start(), which launches an engine of its own that is supposed to be running.
    const auto enginesOfKilledRuns = recordedEngines();
    auto program = start();
    ASSERT_FALSE(HasFatalFailure());

    // What the killed run had stored is all there, and no engine of it survived the restart.
    for (pid_t pid : enginesOfKilledRuns) EXPECT_FALSE(quenlo::testing::process_runs(pid)) << "engine " << pid;
    const auto stored = storedMessages(*program);
    for (const auto& [id, text] : storedBeforeKill) {
      auto found = stored.find(id);
      ASSERT_NE(found, stored.end()) << "message lost: " << text;
      EXPECT_EQ(found->second, text);
    }
    std::set<std::string> listed;
    // The chunk counts of the documents add up to the number of vectors the base must report: with
    // documents of 5 and 7 chunks it must say 12. A kill that left one stored without the other
    // would show as a difference.
    int64_t chunks = 0;
    const auto documents = program->call("ListDocuments", {"default"});
    for (const auto& document : documents.at("result")) {
      listed.insert(document["file_name"].get<std::string>());
      chunks += document["chunk_count"].get<int64_t>();
    }
    for (const auto& name : uploadedBeforeKill) EXPECT_TRUE(listed.contains(name)) << "document lost: " << name << " from " << documents.dump();
    const auto bases = program->call("ListKnowledgeBases");
    for (const auto& base : bases.at("result")) {
      if (base["name"] != "default") continue;
      EXPECT_EQ(base["vector_count"].get<int64_t>(), chunks) << "vectors and documents disagree";
    }
    if (keyBytes.empty()) keyBytes = fileBytes(data() / ".enc_key");

    Workload work(*program);
    std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
    // Both snapshots are taken while the work goes on and before the signal, so what they hold was
    // reported as stored by the living program. Work finished after them is not claimed.
    storedBeforeKill = storedMessages(*program);
    uploadedBeforeKill = work.uploaded();
    // The kill comes before work.stop(): stopping first would join the threads and leave no calls
    // for the kill to interrupt.
    program->signal(SIGKILL);
    EXPECT_GE(program->waitForExit(10s), 0);
    work.stop();

    // The files are examined as the kill left them, before the next start can repair or rewrite
    // anything.
    EXPECT_EQ(databaseIntegrity(data() / "quenlo.db"), "ok");
    EXPECT_EQ(configurationProblem(folder.path() / "config.json"), "");
    EXPECT_EQ(fileBytes(data() / ".enc_key"), keyBytes) << "the data key changed";
  }
  // The last kill is checked by one more start.
  auto program = start();
  const auto stored = storedMessages(*program);
  // This last pass looks only for the ids; the text is printed just to name a loss.
  for (const auto& [id, text] : storedBeforeKill) EXPECT_TRUE(stored.contains(id)) << "message lost: " << text;
}

}  // namespace
}  // namespace quenlo::app::testing
