// The model records the page reads: a switch result with its empty members left out, and the
// parameter report of the settings page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "support/gguf_writer.h"
#include "system/smart_params.h"

namespace quenlo::app::testing {
namespace {

using Json = nlohmann::ordered_json;

// The expected strings fix the member order too: ordered_json writes members in the order they
// were added, so moving one in the conversion breaks these comparisons even when the values are
// right.
TEST(SwitchResultJson, LeavesOutWhatIsFalseOrEmpty) {
  EXPECT_EQ(Json(SwitchResult{}).dump(), R"({"success":false})");
  const SwitchResult failed{.error = "模型加载失败: x", .previous_model = "A", .rolled_back = true};
  EXPECT_EQ(Json(failed).dump(), R"({"success":false,"error":"模型加载失败: x","previous_model":"A","rolled_back":true})");
  const SwitchResult done{.success = true, .current_model = "B", .capabilities = llm::ModelCapabilities{}};
  const Json json = done;
  EXPECT_EQ(json["current_model"], "B");
  EXPECT_TRUE(json["capabilities"]["text_input"]);
  // The three are success, current_model and capabilities; the empty error and previous_model and
  // the false rolled_back add nothing.
  EXPECT_EQ(json.size(), 3u);
}

using SmartParamsTest = AppTest;

TEST_F(SmartParamsTest, ReportsHardwareModelParametersAndOverrides) {
  std::filesystem::create_directories(dir / "models");
  quenlo::testing::GGUFWriter()
      .kv("general.architecture", "llama")
      .kv("general.size_label", "8B")
      .kv("llama.block_count", std::uint32_t{32})
      .kv("llama.context_length", std::uint32_t{32768})
      .write(dir / "models/m.gguf", 3 * 1024 * 1024 + 5);
  AppTestAccess::setHardware(app(), testHardware());
  config::Config config = config::DefaultConfig();
  config.model_path = "models/m.gguf";
  // A context size of 0 counts as not set, so the overrides below report context_size as false,
  // while flash_attn set to false is reported as true.
  config.context_size = 0;
  config.flash_attn = false;  // set, even to false: the user decided
  config.cache_type_v = "q8_0";
  AppTestAccess::setConfig(app(), config);

  const Json report = *app().engineMethods().GetSmartParams();
  EXPECT_EQ(report["hardware"].dump(), R"({"cpu_cores":8,"has_gpu":false,"gpu_name":"","gpu_vram_mb":0,"rpc_worker_mb":0})");
  EXPECT_EQ(report["model"]["architecture"], "llama");
  EXPECT_EQ(report["model"]["block_count"], 32);
  EXPECT_EQ(report["model"]["context_length"], 32768);
  // The size asked for is three megabytes and 5 bytes; the report gives whole megabytes, so the 5
  // are dropped.
  EXPECT_EQ(report["model"]["file_size_mb"], 3);
  EXPECT_EQ(report["model"]["size_label"], "8B");
  // The expected parameters come from the same calculation on the same hardware and file, so a
  // change of its formulas does not break this test, only a report that stops passing its results
  // on.
  const auto expected = system::CalculateSmartParams(testHardware(), dir / "models/m.gguf");
  EXPECT_EQ(report["params"]["context_size"], expected.ContextSize);
  EXPECT_EQ(report["params"]["threads"], expected.Threads);
  EXPECT_EQ(report["overrides"].dump(),
            R"({"gpu_layers":false,"flash_attn":true,"mlock":false,"threads":false,"batch_size":false,)"
            R"("context_size":false,"cache_type_k":false,"cache_type_v":true,"spec_type":false})");

  // A configured model whose file is absent does not fail the report: the call still yields a
  // value, and its model member is an empty object, not null.
  config.model_path = "models/absent.gguf";
  AppTestAccess::setConfig(app(), config);
  EXPECT_EQ(Json(*app().engineMethods().GetSmartParams())["model"], Json::object());
}

}  // namespace
}  // namespace quenlo::app::testing
