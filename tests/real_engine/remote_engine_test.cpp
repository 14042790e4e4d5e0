// Remote mode against a real llama-server that the test starts as the "other machine": the
// program starts no engine, learns the router's models, loads one, chats, and shows the engine
// going away as a disconnection with its address.
#include <gmock/gmock.h>

#include "real_engine_fixture.h"
#include "support/processes.h"

namespace quenlo::app::testing {
namespace {

namespace fs = std::filesystem;

// The router names a model of its models folder by the file's name.
const std::string kRemoteModel = "TinyChat-A-F32";

TEST_F(RealEngineTest, RemoteModeChatsWithAnEngineItDidNotStart) {
  const fs::path remoteModels = folder.path() / "remote-models";
  fs::create_directories(remoteModels);
  fs::create_symlink(quenlo::testing::tiny_models_folder() / kTinyChatA.file, remoteModels / kTinyChatA.file);
  const int port = quenlo::testing::free_loopback_port();
  TestProcess remote({quenlo::testing::real_engine_path().string(), "--host", "127.0.0.1", "--port",
                      std::to_string(port), "--models-dir", remoteModels.string(), "--no-models-autoload", "-c", "2048",
                      "--threads", "1"},
                     folder.path() / "remote-engine.log");
  ASSERT_TRUE(remote.started());
  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  folder.writeConfig({{"engine_mode", "remote"}, {"api_base", address}, {"model_path", ""}});
  fs::remove_all(folder.path() / "runtime");

  launch();
  ASSERT_TRUE(waitForModelReady(kRemoteModel)) << program().output();
  const Json status = result("GetServerStatus");
  EXPECT_EQ(status["remote"], (Json{{"address", address}, {"connected", true}, {"router", true}})) << status;
  EXPECT_TRUE(folder.engineProcesses().empty()) << "the program started an engine of its own";
  auto turn = send("", "hello over there");
  EXPECT_TRUE(turn.answered()) << Json(turn.events).dump(1);

  const size_t from = eventCount("server:status");
  remote.kill();
  auto lost = waitForEvent("server:status", from, [](const Json& s) { return s.contains("remote") && !s["remote"]["connected"]; });
  ASSERT_TRUE(lost) << program().output();
  EXPECT_EQ(eventsSince("server:status", from)[*lost - from]["error"], "远程引擎已断开：" + address + "（正在重试）");
}

}  // namespace
}  // namespace quenlo::app::testing
