// The program in remote mode: a stand-in engine started by the test plays the inference server
// on another machine. The program starts no engine of its own, refuses what only a local engine
// can do, follows the engine going away and coming back, and sends the engine's access key.
#include <gmock/gmock.h>

#include "program_fixture.h"
#include "stand_in_process.h"
#include "support/processes.h"

namespace quenlo::app::testing {
namespace {

using quenlo::testing::StandInOptions;
using quenlo::testing::StandInProcess;

// Matched only as the start of an error in the refusal loop below, so the wording after it may
// vary from method to method.
constexpr std::string_view kRefusedPrefix = "远程模式下不可用";
// The remote router names a model of its models folder by the file's name.
const std::string kRemoteModel = "Remote-Chat-Q4_K_M";

// Judges by the newest status alone. The defaults given to value() make a status without these
// fields count as not ready instead of throwing, and an empty list gives false.
bool readyWith(const std::vector<Json>& statuses, const std::string& model) {
  return !statuses.empty() && statuses.back().value("model_ready", false) &&
         statuses.back().value("current_model", "") == model;
}

// The contains check has to come first, since indexing a const Json with an absent key is not
// allowed. A status without a "remote" part therefore does not count as disconnected.
bool disconnected(const std::vector<Json>& statuses) {
  return !statuses.empty() && statuses.back().contains("remote") && !statuses.back()["remote"]["connected"];
}

class RemoteEngineTest : public ::testing::Test {
 protected:
  std::unique_ptr<StandInProcess> startRemote(int port = 0, std::vector<std::string> flags = {}) {
    flags.insert(flags.begin(), "--no-models-autoload");
    auto started = StandInProcess::start(StandInOptions{
        .port = port,
        .flags = std::move(flags),
        .models = {{"Remote-Chat-Q4_K_M.gguf", {.chat_template = std::string(quenlo::testing::kPlainChatTemplate)}}},
        .env = {{"STAND_IN_PIECE_MS", "1"}}});
    // The streamed error() is evaluated only when the expectation fails, so it is not reached
    // after a successful start.
    EXPECT_TRUE(started) << started.error();
    return started ? std::move(*started) : nullptr;
  }

  // The config is written before Program is constructed, because the address has to be in place
  // when the program starts. The first test takes the absence of launches.jsonl as its sign that
  // no local engine was launched.
  std::unique_ptr<Program> startProgram(const std::string& apiBase) {
    folder.writeConfig({{"engine_mode", "remote"}, {"api_base", apiBase}, {"model_path", ""}});
    return std::make_unique<Program>(folder.path(), std::map<std::string, std::string>{
                                                        {"STAND_IN_RECORD", (folder.path() / "launches.jsonl").string()}});
  }

  // As a fixture member it outlives the Program objects local to each test, and it lets two
  // successive programs work on the same config and data.
  AppFolder folder;
};

TEST_F(RemoteEngineTest, ChatsWithTheRemoteEngineAndRefusesWhatOnlyALocalOneCanDo) {
  auto remote = startRemote();
  ASSERT_TRUE(remote);
  auto program = startProgram(remote->base_url());
  ASSERT_TRUE(program->waitUntilReady()) << program->output();
  // The predicate gets the list of events and is checked again on the returned list, so a wait
  // that ended without a match becomes a failure showing the program's output.
  auto statuses = program->events().waitFor("server:status", [](const auto& s) { return readyWith(s, kRemoteModel); });
  ASSERT_TRUE(readyWith(statuses, kRemoteModel)) << program->output();
  // Compares the whole object, so an extra or missing field fails as well as a wrong value.
  EXPECT_EQ(statuses.back()["remote"], (Json{{"address", remote->base_url()}, {"connected", true}, {"router", true}}));

  // Nothing was started here and no preset file was written: the models are the remote's.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "launches.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "router-preset.ini"));
  const Json models = program->call("GetAvailableModels")["result"];
  ASSERT_EQ(models.size(), 1u) << models;
  EXPECT_EQ(models[0]["source"], "远程引擎 · " + remote->base_url());

  EXPECT_EQ(program->call("SendMessage", {{{"conversation_id", ""}, {"content", "hello"}, {"search_mode", "off"}}}),
            (Json{{"result", nullptr}}));
  // Stops at "error" as well as "done", so a failed chat ends the wait at once; the check on the
  // type below then tells the two apart and prints the event.
  auto stream = program->events().waitFor("chat:stream", [](const std::vector<Json>& events) {
    return !events.empty() && (events.back()["type"] == "done" || events.back()["type"] == "error");
  });
  ASSERT_FALSE(stream.empty());
  EXPECT_EQ(stream.back()["type"], "done") << stream.back();

  // DeleteModel names a model the remote really has, so a refusal cannot be mistaken for a model
  // not found. Json::array() is spelled out because empty braces would make a null Json, not an
  // empty argument list.
  const std::vector<std::pair<std::string, Json>> refused = {
      {"DeleteModel", {kRemoteModel}}, {"GetSmartParams", Json::array()},       {"FindEngines", Json::array()},
      {"UseEngine", {"/usr/bin/llama-server"}}, {"FindModelFolders", Json::array()}, {"UseModelFolder", {"/tmp"}},
  };
  for (const auto& [method, args] : refused) {
    const Json answer = program->call(method, args);
    // A call that wrongly succeeds has no "error" field; the default turns that into an empty
    // string, which fails the prefix match.
    EXPECT_THAT(answer.value("error", ""), ::testing::StartsWith(std::string(kRefusedPrefix))) << method << ": " << answer;
  }
  EXPECT_TRUE(std::filesystem::exists(remote->models_dir() / "Remote-Chat-Q4_K_M.gguf"));
}

TEST_F(RemoteEngineTest, AnEngineThatGoesAwayIsShownDisconnectedAndComesBack) {
  auto remote = startRemote();
  ASSERT_TRUE(remote);
  // Read before the engine is stopped: the program keeps the address from its config, so the
  // second engine must take this same port to be found again.
  const int port = remote->port();
  auto program = startProgram(remote->base_url());
  ASSERT_TRUE(program->waitUntilReady()) << program->output();
  auto statuses = program->events().waitFor("server:status", [](const auto& s) { return readyWith(s, kRemoteModel); });
  ASSERT_TRUE(readyWith(statuses, kRemoteModel)) << program->output();

  remote->stop();
  statuses = program->events().waitFor("server:status", disconnected);
  ASSERT_TRUE(disconnected(statuses)) << program->output();
  EXPECT_EQ(statuses.back()["error"], "远程引擎已断开：" + remote->base_url() + "（正在重试）");
  // This comparison needs the field to be present and false, while the value() call below also
  // accepts a status that leaves model_ready out.
  EXPECT_EQ(statuses.back()["running"], false);
  EXPECT_FALSE(statuses.back().value("model_ready", false));

  auto back = startRemote(port);
  ASSERT_TRUE(back);
  // Statuses up to this count came before the return. If five were seen, the sixth is the first
  // that can satisfy the wait, so the readiness from before the stop cannot count.
  const size_t seen = statuses.size();
  statuses = program->events().waitFor("server:status", [&](const auto& s) {
    return s.size() > seen && readyWith(s, kRemoteModel);
  });
  ASSERT_TRUE(readyWith(statuses, kRemoteModel)) << program->output();
  EXPECT_EQ(statuses.back()["remote"]["connected"], true);
}

TEST_F(RemoteEngineTest, AWrongAddressIsShownWithIt) {
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(quenlo::testing::free_loopback_port());
  auto program = startProgram(nowhere);
  // No engine exists here, so this also shows that the program itself comes up without one; its
  // readiness is separate from model_ready.
  ASSERT_TRUE(program->waitUntilReady()) << program->output();
  auto statuses = program->events().waitFor("server:status", disconnected);
  ASSERT_TRUE(disconnected(statuses)) << program->output();
  EXPECT_EQ(statuses.back()["remote"]["address"], nowhere);
  // The same message must be available on request, not just in the pushed event.
  EXPECT_EQ(program->call("GetServerStatus")["result"]["error"], "远程引擎已断开：" + nowhere + "（正在重试）");
}

// The engine's access key lives encrypted in the database and is sent from the next start on.
TEST_F(RemoteEngineTest, TheAccessKeyIsSentToAnEngineThatWantsOne) {
  auto remote = startRemote(0, {"--api-key", "remote-secret"});
  ASSERT_TRUE(remote);
  auto program = startProgram(remote->base_url());
  ASSERT_TRUE(program->waitUntilReady()) << program->output();
  // The engine demands a key that the program has not been given yet, so the HTTP status 401 is
  // expected inside the error text.
  auto refused = program->events().waitFor("server:status", [](const auto& s) {
    return !s.empty() && s.back().value("error", "").find("401") != std::string::npos;
  });
  ASSERT_FALSE(refused.empty()) << program->output();
  EXPECT_FALSE(refused.back().value("model_ready", false));

  EXPECT_EQ(program->call("SetServerAPIKey", {"remote-secret"}), (Json{{"result", nullptr}}));
  // The config is fetched, changed in one field and sent back whole, which keeps the other
  // settings, such as the remote address, as they were.
  Json config = program->call("GetConfig")["result"];
  config["server_api_key_enabled"] = true;
  EXPECT_EQ(program->call("UpdateConfig", {config}), (Json{{"result", nullptr}}));
  // Ends the first program before the second is built. Assigning the new one directly would
  // construct it while the old one was still running on the same folder.
  program.reset();

  // Built directly, not through startProgram, which would write the config afresh and drop the
  // setting that enables the key.
  program = std::make_unique<Program>(folder.path());
  ASSERT_TRUE(program->waitUntilReady()) << program->output();
  auto statuses = program->events().waitFor("server:status", [](const auto& s) { return readyWith(s, kRemoteModel); });
  EXPECT_TRUE(readyWith(statuses, kRemoteModel)) << program->output();
}

}  // namespace
}  // namespace quenlo::app::testing
