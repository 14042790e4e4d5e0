// An App whose models folder holds small GGUF files and whose engine is the stand-in, started
// on the App's own preset file as the real start-up does, so that the App's rewrites of that
// file reach the engine at its next re-read.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "stand_in_process.h"

namespace quenlo::app::testing {

using quenlo::testing::GgufFileLayout;
using quenlo::testing::StandInProcess;

inline GgufFileLayout projectorLayout() { return {.projector = true, .vision = true}; }

class EngineAppTest : public AppTest {
 protected:
  // Writes `files` (names relative to the models folder; "mmproj-…" ones as projectors).
  void writeModels(const std::vector<std::string>& files) {
    for (const auto& file : files) {
      quenlo::testing::write_gguf_file(dir / "models" / file,
                                       file.starts_with("mmproj-") ? projectorLayout() : GgufFileLayout{});
    }
  }

  // Generates the preset file and starts the engine on it; the App gets a client and is marked
  // ready, as after start-up.
  void startEngine(std::vector<std::string> extraFlags = {}) {
    auto generated = AppTestAccess::generatePresetFile(app());
    ASSERT_TRUE(generated) << generated.error().message();
    std::vector<std::string> flags = {"--models-preset", (dir / "router-preset.ini").string(), "--no-models-autoload",
                                      "--models-max", "1"};
    flags.insert(flags.end(), extraFlags.begin(), extraFlags.end());
    auto started = StandInProcess::start({.flags = flags});
    ASSERT_TRUE(started) << started.error();
    engine = std::move(*started);
    client = std::make_shared<llm::Client>(engine->base_url(), "");
    AppTestAccess::setClient(app(), client);
    AppTestAccess::setServerReady(app(), true);
  }

  void loadModel(const std::string& name) {
    const Context ctx = Context::background().with_timeout(std::chrono::seconds(20));
    ASSERT_TRUE(client->LoadModel(ctx, name));
    auto loaded = client->WaitForModelLoaded(ctx, name, std::chrono::seconds(20));
    ASSERT_TRUE(loaded) << loaded.error().message();
  }

  std::vector<std::string> engineModelIDs() {
    auto listed = client->GetModelsList(Context::background().with_timeout(std::chrono::seconds(10)));
    EXPECT_TRUE(listed) << listed.error().message();
    std::vector<std::string> ids;
    for (const auto& model : listed.value_or(std::vector<llm::ListedModel>{})) ids.push_back(model.id);
    return ids;
  }

  std::unique_ptr<StandInProcess> engine;
  std::shared_ptr<llm::Client> client;
};

}  // namespace quenlo::app::testing
