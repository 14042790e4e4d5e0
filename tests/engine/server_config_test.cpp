// Which of the user's settings and the computed parameters end up in the launch record.
#include "engine/server_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "support/temp_dir.h"

namespace quenlo::engine {
namespace {

// Computed parameters as for a GPU machine and a model that takes n-gram speculation.
system::SmartParams gpu_params() {
  system::SmartParams p;
  p.GPULayers = 99;
  p.Threads = 6;
  p.BatchSize = 1024;
  p.UBatchSize = 512;
  p.FlashAttn = true;
  p.CacheTypeK = "q8_0";
  p.CacheTypeV = "q4_0";
  p.Mlock = true;
  p.MmprojOffload = true;
  p.ContextSize = 16384;
  p.SpecType = "ngram-mod";
  p.SpecDraftNMax = 3;
  p.CacheTypeKDraft = "q8_0";
  p.CacheTypeVDraft = "q8_0";
  p.NgramModNMin = 48;
  p.NgramModNMax = 64;
  p.NgramModNMatch = 24;
  p.ReasoningMode = "auto";
  p.ReasoningBudget = -1;
  return p;
}

ServerConfig build(const std::function<void(config::Config&)>& change,
                   system::SmartParams computed = gpu_params(), std::filesystem::path app_dir = "/app") {
  ServerConfigSources sources{.config = config::DefaultConfig(), .computed = computed, .app_dir = app_dir,
                              .server_path = "/app/runtime/llama-server"};
  change(sources.config);
  return BuildServerConfig(sources);
}

TEST(BuildServerConfig, ComputedValuesFillWhatTheUserLeftOpen) {
  const ServerConfig c = build([](config::Config& cfg) {
    cfg.reasoning = "";
    cfg.context_size = 0;
    cfg.models_max = 0;
    cfg.sleep_idle_seconds = 0;
  });
  EXPECT_EQ(c.ModelsDir, "/app/models");
  EXPECT_EQ(c.GPULayers, "99");
  EXPECT_EQ(c.Threads, 6);
  EXPECT_TRUE(c.FlashAttn);
  EXPECT_EQ(c.CacheTypeK, "q8_0");
  EXPECT_EQ(c.CacheTypeV, "q4_0");
  EXPECT_TRUE(c.Mlock);
  EXPECT_TRUE(c.MmprojOffload);
  EXPECT_EQ(c.ContextSize, 16384);
  EXPECT_EQ(c.BatchSize, 1024);
  EXPECT_EQ(c.UBatchSize, 512);
  EXPECT_EQ(c.Reasoning, "auto");
  EXPECT_EQ(c.ReasoningBudget, -1);
  EXPECT_EQ(c.ModelsMax, 3);
  EXPECT_EQ(c.SleepIdleSeconds, 120);
  EXPECT_EQ(c.ModelsPreset, "");  // no preset file in /app
  EXPECT_TRUE(c.Embedding);
  EXPECT_EQ(c.Pooling, "mean");
  // The computed speculative settings, taken because the user chose no type.
  EXPECT_EQ(c.SpecType, "ngram-mod");
  EXPECT_EQ(c.SpecDraftNMax, 3);
  EXPECT_EQ(c.CacheTypeKDraft, "q8_0");
  EXPECT_EQ(c.SpecNgramModNMin, 48);
  EXPECT_EQ(c.SpecNgramModNMatch, 24);
}

// Room for a reranker and an embedding model is kept whether or not they are set: either may be
// chosen while the engine runs, and the limit is fixed at its start.
TEST(BuildServerConfig, TheModelLimitMakesRoomForTheAuxiliaryModels) {
  const struct {
    int64_t models_max;
    const char* reranker;
    const char* embedding;
    int64_t limit;
  } cases[] = {
      {1, "", "", 3},
      {0, "", "", 3},
      {1, "models/bge-reranker-v2-m3-Q8_0.gguf", "", 3},
      {1, "", "nomic-embed", 3},
      {2, "/rankers/r.gguf", "nomic-embed", 4},
  };
  for (const auto& c : cases) {
    const ServerConfig built = build([&](config::Config& cfg) {
      cfg.models_max = c.models_max;
      cfg.reranker_model_path = c.reranker;
      cfg.embedding_model = c.embedding;
    });
    EXPECT_EQ(built.ModelsMax, c.limit) << c.models_max << " " << c.reranker << " " << c.embedding;
  }
}

TEST(BuildServerConfig, UserSettingsWin) {
  const ServerConfig c = build([](config::Config& cfg) {
    cfg.gpu_layers = 20;
    cfg.threads = 3;
    cfg.flash_attn = false;
    cfg.mlock = false;
    cfg.cache_type_k = "f16";
    cfg.reasoning_budget = 256;
    cfg.batch_size = 2048;
    cfg.spec_type = "ngram-simple";
  });
  EXPECT_EQ(c.GPULayers, "20");
  EXPECT_EQ(c.Threads, 3);
  EXPECT_FALSE(c.FlashAttn);
  EXPECT_FALSE(c.Mlock);
  EXPECT_EQ(c.CacheTypeK, "f16");
  EXPECT_EQ(c.ReasoningBudget, 256);
  EXPECT_EQ(c.BatchSize, 2048);
  EXPECT_EQ(c.UBatchSize, 1024);
  // A type of the user's own keeps every computed speculative value out.
  EXPECT_EQ(c.SpecType, "ngram-simple");
  EXPECT_EQ(c.SpecDraftNMax, 0);
  EXPECT_EQ(c.CacheTypeKDraft, "");
  EXPECT_EQ(c.SpecNgramModNMin, 0);
}

TEST(BuildServerConfig, ComputedSpeculationFillsOnlyEmptyValues) {
  const ServerConfig c = build([](config::Config& cfg) {
    cfg.spec_ngram_mod_n_min = 10;
    cfg.cache_type_v_draft = "f16";
    cfg.spec_draft_n_max = 7;  // replaced: the computed draft counts come with the computed type
  });
  EXPECT_EQ(c.SpecNgramModNMin, 10);
  EXPECT_EQ(c.SpecNgramModNMax, 64);
  EXPECT_EQ(c.CacheTypeVDraft, "f16");
  EXPECT_EQ(c.CacheTypeKDraft, "q8_0");
  EXPECT_EQ(c.SpecDraftNMax, 3);
}

TEST(BuildServerConfig, GpuLayersAutoWithoutAnyCount) {
  system::SmartParams cpu = gpu_params();
  cpu.GPULayers = 0;
  EXPECT_EQ(build([](config::Config&) {}, cpu).GPULayers, "auto");
}

TEST(BuildServerConfig, EmbeddingsGetAMicroBatchLargeEnoughForAChunk) {
  const struct {
    config::Int batch_size;
    int computed_batch;
    std::int64_t batch;
    std::int64_t ubatch;
  } cases[] = {
      {0, 64, 512, 512},      // the computed CPU values
      {0, 2048, 2048, 1024},  // large enough already
      {600, 64, 600, 512},    // the user's batch stays, its half is raised
      {100, 64, 512, 512},
  };
  for (const auto& c : cases) {
    system::SmartParams computed = gpu_params();
    computed.BatchSize = c.computed_batch;
    computed.UBatchSize = c.computed_batch / 2;
    const ServerConfig record = build([&](config::Config& cfg) { cfg.batch_size = c.batch_size; }, computed);
    EXPECT_EQ(record.BatchSize, c.batch) << c.batch_size << "/" << c.computed_batch;
    EXPECT_EQ(record.UBatchSize, c.ubatch) << c.batch_size << "/" << c.computed_batch;
  }
}

// A remote engine is not started by the program, so its workers are none of the launch record's.
TEST(BuildServerConfig, RPCWorkersOnlyForTheLocalEngine) {
  const config::TextList workers = {"10.0.0.5:50052", "gpu-box:50053"};
  const struct {
    const char* mode;
    config::TextList expected;
  } cases[] = {{"local", workers}, {"remote", {}}};
  for (const auto& c : cases) {
    const ServerConfig built = build([&](config::Config& cfg) {
      cfg.engine_mode = c.mode;
      cfg.rpc_servers = workers;
    });
    EXPECT_EQ(built.RPCServers, c.expected) << c.mode;
  }
}

TEST(BuildServerConfig, PresetFileOnlyWhenItExists) {
  testing::TempDir app;
  EXPECT_EQ(build([](config::Config&) {}, gpu_params(), app.path()).ModelsPreset, "");
  testing::write_file(app / "router-preset.ini", "[*]\n");
  EXPECT_EQ(build([](config::Config&) {}, gpu_params(), app.path()).ModelsPreset,
            (app / "router-preset.ini").string());
}

}  // namespace
}  // namespace quenlo::engine

namespace quenlo::engine {
namespace {

// The engine stops at start when --slot-save-path is not an existing folder.
TEST(BuildServerConfig, SlotSavingGetsAnExistingFolder) {
  quenlo::testing::TempDir dir;
  std::ofstream(dir.path() / "a-file") << "x";
  struct Case {
    std::string configured;
    std::filesystem::path expected;  // empty: no saving
  };
  for (const auto& [configured, expected] : std::vector<Case>{
           {"", dir.path() / "slots"},
           {"saved/slots", dir.path() / "saved" / "slots"},
           {(dir.path() / "elsewhere").string(), dir.path() / "elsewhere"},
           {"a-file", ""},
       }) {
    SCOPED_TRACE(configured);
    auto config = build([&](config::Config& c) {
      c.slot_save_enabled = true;
      c.slot_save_path = configured;
    }, gpu_params(), dir.path());
    EXPECT_EQ(config.SlotSavePath, expected.string());
    if (!expected.empty()) EXPECT_TRUE(std::filesystem::is_directory(expected));
  }
  EXPECT_EQ(build([](config::Config& c) { c.slot_save_enabled = false; }, gpu_params(), dir.path()).SlotSavePath, "");
}

}  // namespace
}  // namespace quenlo::engine
