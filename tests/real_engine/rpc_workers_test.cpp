// RPC workers with the real engine: the configured workers get the model's layers, the page's
// check finds them, and finds one gone once it is; a worker down at start holds the engine back.
#include <gmock/gmock.h>

#include <thread>

#include "engine/rpc_workers.h"
#include "real_engine_fixture.h"
#include "support/processes.h"

namespace quenlo::app::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using RealEngineRPCTest = RealEngineTest;

fs::path workerProgram() { return quenlo::testing::real_engine_path().parent_path() / "ggml-rpc-server"; }

// A ggml-rpc-server on a free loopback port, its output in `log`; killed with the object.
class RPCWorker {
 public:
  explicit RPCWorker(const fs::path& log)
      : port_(quenlo::testing::free_loopback_port()),
        process_({workerProgram().string(), "-H", "127.0.0.1", "-p", std::to_string(port_)}, log) {}

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Whether the worker takes connections within `timeout` of its start.
  bool waitUntilListening(std::chrono::seconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (process_.started() && std::chrono::steady_clock::now() < deadline) {
      if (engine::ProbeWorker(address(), std::chrono::milliseconds(500)).reachable) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  void kill() { process_.kill(); }

 private:
  int port_;
  TestProcess process_;
};

Json probe(const std::string& address, bool reachable, const std::string& error = "") {
  return {{"address", address}, {"reachable", reachable}, {"error", error}};
}

TEST_F(RealEngineRPCTest, TheModelRunsOnTheWorkersAndTheCheckFindsOneGone) {
  if (::access(workerProgram().c_str(), X_OK) != 0) GTEST_SKIP() << "no " << workerProgram() << " beside the engine";
  RPCWorker first(folder.path() / "worker-1.log");
  RPCWorker second(folder.path() / "worker-2.log");
  ASSERT_TRUE(first.waitUntilListening(std::chrono::seconds(30)));
  ASSERT_TRUE(second.waitUntilListening(std::chrono::seconds(30)));
  const std::vector<std::string> workers = {first.address(), second.address()};
  folder.writeConfig({{"rpc_servers", workers}});

  // At verbosity 4 the engine names the device that holds each of the model's buffers.
  launch({{"LLAMA_ARG_LOG_VERBOSITY", "4"}});
  ASSERT_TRUE(waitForModelReady(kTinyChatA.name)) << program().output();
  const std::string engineOutput = result("GetServerLogs");
  for (const auto& worker : workers) {
    EXPECT_THAT(engineOutput, HasSubstr("[" + worker + "] model buffer size")) << engineOutput;
  }
  EXPECT_THAT(engine::WorkersBlamedIn(engineOutput, workers), ::testing::IsEmpty());
  // The engine lists the workers' devices with their memory, which the computed parameters
  // count: this machine has no GPU, yet the batch is the one of a model that fills little of
  // the memory it is offloaded to.
  const Json computed = result("GetSmartParams");
  EXPECT_GT(computed["hardware"].value("rpc_worker_mb", 0), 0) << computed;
  EXPECT_EQ(computed["params"].value("batch_size", 0), 1024) << computed;

  auto turn = send("", "hello from the workers");
  EXPECT_TRUE(turn.answered()) << Json(turn.events).dump(1);
  EXPECT_EQ(result("CheckRPCWorkers"), Json::array({probe(workers[0], true), probe(workers[1], true)}));

  second.kill();
  EXPECT_EQ(result("CheckRPCWorkers"),
            Json::array({probe(workers[0], true), probe(workers[1], false, "RPC 工作节点 " + workers[1] + "：连接被拒绝")}));
  // Addresses the page names are checked in place of the configured ones.
  EXPECT_EQ(result("CheckRPCWorkers", Json::array({Json::array({workers[1], "gpu-box"})})),
            Json::array({probe(workers[1], false, "RPC 工作节点 " + workers[1] + "：连接被拒绝"),
                         probe("gpu-box", false, "RPC 工作节点地址无效：gpu-box（格式应为 主机:端口）")}));

  // The model's instance ends at its next use of the lost worker and the program loads it again.
  // The engine leaves out a worker it cannot reach and runs the model on the rest; the status
  // names the worker the model now runs without, and chats go on.
  const size_t beforeLoss = eventCount("server:status");
  send(turn.conversationId, "the second worker is gone");
  auto named = waitForEvent("server:status", beforeLoss, [&](const Json& status) {
    return status.value("model_ready", false) &&
           status.value("rpc_unreachable", Json::array()) == Json::array({workers[1]});
  });
  ASSERT_TRUE(named) << program().output();
  EXPECT_EQ(engine::WorkersBlamedIn(result("GetServerLogs").get<std::string>(), workers), std::vector<std::string>{workers[1]});
  EXPECT_TRUE(send(turn.conversationId, "hello from the worker that is left").answered());
}

// A worker that is down at start holds the engine back with its name; the start without the
// workers that the page offers then brings the model up on this machine alone.
TEST_F(RealEngineRPCTest, AWorkerDownAtStartIsNamedAndTheEngineStartsWithoutTheWorkers) {
  if (::access(workerProgram().c_str(), X_OK) != 0) GTEST_SKIP() << "no " << workerProgram() << " beside the engine";
  RPCWorker alive(folder.path() / "worker.log");
  ASSERT_TRUE(alive.waitUntilListening(std::chrono::seconds(30)));
  const std::string down = "127.0.0.1:" + std::to_string(quenlo::testing::free_loopback_port());
  folder.writeConfig({{"rpc_servers", {alive.address(), down}}});

  launch();
  auto heldBack = waitForEvent("server:status", 0, [](const Json& status) { return status.contains("rpc_unreachable"); });
  ASSERT_TRUE(heldBack) << program().output();
  const Json status = result("GetServerStatus");
  EXPECT_EQ(status["rpc_unreachable"], Json::array({down})) << status;
  EXPECT_THAT(status.value("error", ""), HasSubstr(down));
  EXPECT_TRUE(folder.engineProcesses().empty()) << "no engine runs while the user decides";

  EXPECT_EQ(program().call("StartWithoutRPCWorkers"), kDone);
  ASSERT_TRUE(waitForModelReady(kTinyChatA.name)) << program().output();
  EXPECT_EQ(result("GetServerStatus").count("rpc_unreachable"), 0u);
  auto turn = send("", "hello without the workers");
  EXPECT_TRUE(turn.answered()) << Json(turn.events).dump(1);
  EXPECT_THAT(program().call("StartWithoutRPCWorkers").value("error", ""), HasSubstr("重新启动 Quenlo"));
}

}  // namespace
}  // namespace quenlo::app::testing
