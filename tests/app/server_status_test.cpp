/*
 * Checks the JSON a ServerStatus turns into, first default-built and then with its optional parts
 * filled in. The default one is compared as dumped text, so one extra member would fail it.
 */
#include "app/server_status.h"

#include <gtest/gtest.h>

namespace quenlo::app {
namespace {

TEST(ServerStatusJson, LeavesOutWhatIsFalseOrEmpty) {
  EXPECT_EQ(nlohmann::ordered_json(ServerStatus{}).dump(), R"({"running":false})");
  ServerStatus full{.Running = true, .ModelReady = true, .Error = "e", .Switching = true, .SwitchingTo = "b",
                    .CurrentModel = "a", .Capabilities = llm::ModelCapabilities{}, .Notice = "n", .Setup = "no_models",
                    .Engine = engine::FoundEngine{"/opt/llama/llama-server", "version: 1 (x)", engine::EngineOrigin::path},
                    .Remote = RemoteLink{.Address = "https://gpu:8080", .Connected = true, .Router = true}};
  const auto json = nlohmann::ordered_json(full);
  // json is const, so operator[] cannot add a missing member, and a key must exist before it is
  // read here.
  EXPECT_EQ(json["running"], true);
  EXPECT_EQ(json["model_ready"], true);
  EXPECT_EQ(json["error"], "e");
  EXPECT_EQ(json["switching"], true);
  EXPECT_EQ(json["switching_to"], "b");
  EXPECT_EQ(json["current_model"], "a");
  EXPECT_EQ(json["capabilities"]["text_input"], true);
  EXPECT_EQ(json["notice"], "n");
  EXPECT_EQ(json["setup"], "no_models");
  // Compared as a whole object, so an extra member fails too; ordered_json also makes the order of
  // members count.
  EXPECT_EQ(json["engine"],
            (nlohmann::ordered_json{{"path", "/opt/llama/llama-server"}, {"version", "version: 1 (x)"}, {"origin", "path"}}));
  EXPECT_EQ(json["remote"], (nlohmann::ordered_json{{"address", "https://gpu:8080"}, {"connected", true}, {"router", true}}));
}

}  // namespace
}  // namespace quenlo::app
