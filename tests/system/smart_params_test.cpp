// The computed engine parameters end to end, from a hardware record and a model file written on
// the fly: threads, tiers and the worked examples of each decision.
#include <gtest/gtest.h>

#include "model_file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "system/smart_params.h"

namespace quenlo::system {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Writes model headers of a chosen shape and file size, then checks the settings that
// CalculateSmartParams and DetectModelTier derive from them. The central quantity is the ratio of
// model size to GPU memory, which decides the cache types, the batch size, the context size and
// whether speculation is used. File sizes are therefore picked to hit exact ratios. Header data is
// cached between calls, so tests that rewrite one path call InvalidateGGUFCache first.
constexpr std::uint64_t kMiB = 1024 * 1024;

// 8 cores give 8 / 2 - 2 = 2 threads, the value found in the expected records below.
HardwareInfo cpuOnly(int cores = 8) { return {.CPUCores = cores}; }
HardwareInfo withGPU(std::int64_t mib) {
  return {.CPUCores = 8, .GPUVRAMMB = mib, .GPUName = "Test GPU", .HasGPU = true};
}

// The numbers the KV cache size depends on are all given here, so a context size can be worked out
// from the header.
const ModelShape kLlama8B{.blocks = 32, .embedding = 4096, .context = 131072, .kvHeads = 8,
                          .keyLength = 128};

class SmartParamsTest : public ::testing::Test {
 protected:
  // Tables that create several models up front must pass different names, or the later file would
  // take the place of the earlier one.
  std::filesystem::path model(const ModelShape& shape, std::uint64_t fileSize = 0,
                              const std::string& name = "model.gguf") {
    return writeModel(dir_ / name, shape, fileSize);
  }
  TempDir dir_;
};

TEST_F(SmartParamsTest, ThreadsAreHalfTheProcessorsLessTwoAtLeastTwo) {
  struct Case {
    // 16 cores give 16 / 2 - 2 = 6. 4 cores would give 0 and are raised to 2, as is a core count
    // of 0. The model is absent on purpose, since the thread count does not depend on it.
    int cores, threads;
  } cases[] = {{16, 6}, {4, 2}, {2, 2}, {1, 2}, {12, 4}, {32, 14}, {0, 2}};
  for (auto c : cases) {
    EXPECT_EQ(CalculateSmartParams(cpuOnly(c.cores), dir_ / "absent.gguf").Threads, c.threads)
        << c.cores;
  }
}

TEST_F(SmartParamsTest, TierFollowsBlocksTimesWidth) {
  struct Case {
    // The product sets the tier, with lower bounds at 80,000, 160,000, 300,000 and 500,000: 79 ×
    // 1000 is still tier 0 and 80 × 1000 is tier 1. A 0 leaves the key out of the header, which
    // makes the tier unknown.
    std::uint32_t blocks, embedding;
    ModelTier tier;
  } cases[] = {
      {32, 4096, 1}, {40, 5120, 2}, {80, 8192, 4}, {16, 2048, 0}, {79, 1000, 0}, {80, 1000, 1},
      {159, 1000, 1}, {160, 1000, 2}, {299, 1000, 2}, {300, 1000, 3}, {499, 1000, 3},
      {500, 1000, 4}, {32, 0, kUnknownModelTier}, {0, 4096, kUnknownModelTier},
  };
  for (auto c : cases) {
    auto path = model({.blocks = c.blocks, .embedding = c.embedding},
                      0, fmt::format("tier-{}-{}.gguf", c.blocks, c.embedding));
    auto [tier, metadata] = DetectModelTier(path);
    EXPECT_EQ(tier, c.tier) << c.blocks << "x" << c.embedding;
    // Metadata is returned even with an unknown tier, because the header itself could be read.
    EXPECT_TRUE(metadata) << c.blocks << "x" << c.embedding;
  }
}

TEST_F(SmartParamsTest, UnreadableModelIsTheUnknownTierWithoutMetadata) {
  LogCapture logs;
  auto [tier, metadata] = DetectModelTier(dir_ / "absent.gguf");
  EXPECT_EQ(tier, kUnknownModelTier);
  // This tells an unreadable file from a readable one that lacks the needed keys, as both have the
  // unknown tier.
  EXPECT_FALSE(metadata);
  auto entry = logs.find("[smart-params] GGUF parse failed, using unknown tier");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->level, log::Level::error);
}

TEST_F(SmartParamsTest, LogsTheModelsShape) {
  LogCapture logs;
  DetectModelTier(model(kLlama8B));
  auto entry = logs.find("[smart-params] GGUF metadata");
  ASSERT_TRUE(entry);
  EXPECT_EQ(testing::field(*entry, "arch"), "llama");
  EXPECT_EQ(testing::field(*entry, "block_count"), 32);
  EXPECT_EQ(testing::field(*entry, "embedding_length"), 4096);
  EXPECT_EQ(testing::field(*entry, "context_length"), 131072);
}

TEST_F(SmartParamsTest, WithoutGPUEveryModelGetsTheCPUSettings) {
  // The same record is expected for a missing file and for a 5 GB model, so without a GPU the file
  // size has no influence.
  SmartParams cpu{.Threads = 2, .BatchSize = 64, .UBatchSize = 32, .CacheTypeK = "q4_0",
                  .CacheTypeV = "q4_0", .Mlock = true, .ContextSize = 4096};
  // Built on the plain record, so only the drafting fields differ. The context stays at 4096: the
  // reduction made for drafting on a GPU does not apply here.
  SmartParams mtp = cpu;
  mtp.SpecType = "draft-mtp";
  mtp.SpecDraftNMax = 3;
  mtp.CacheTypeKDraft = mtp.CacheTypeVDraft = "q8_0";
  SmartParams mtpReasoning = mtp;
  // A reasoning model drafts 2 tokens ahead instead of 3.
  mtpReasoning.SpecDraftNMax = 2;
  mtpReasoning.ReasoningMode = "auto";
  mtpReasoning.ReasoningBudget = -1;
  struct Case {
    std::string name;
    std::filesystem::path path;
    SmartParams expected;
  } cases[] = {
      {"missing file", dir_ / "absent.gguf", cpu},
      {"dense model", model(kLlama8B, 5'000'000'000, "dense.gguf"), cpu},
      {"prediction head",
       model({.architecture = "glm4moe", .blocks = 46, .embedding = 4096, .predictionHead = true},
             0, "mtp.gguf"),
       mtp},
      {"prediction head, reasoning",
       model({.architecture = "qwen3next", .blocks = 48, .embedding = 2048,
              .predictionHead = true},
             0, "mtp-reasoning.gguf"),
       mtpReasoning},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CalculateSmartParams(cpuOnly(), c.path), c.expected) << c.name;
  }
}

TEST_F(SmartParamsTest, GPUWithoutReadableModel) {
  // Fields not named here are compared at their defaults, so a setting that is switched on
  // unexpectedly also fails the test. With no header to calculate from, the context is a fixed
  // 16384.
  SmartParams expected{.GPULayers = 99, .Threads = 2, .BatchSize = 512, .UBatchSize = 256,
                       .FlashAttn = true, .CacheTypeK = "q8_0", .CacheTypeV = "q4_0",
                       .Mlock = true, .MmprojOffload = true, .ContextSize = 16384,
                       .SpecType = "ngram-mod", .NgramModNMin = 48, .NgramModNMax = 64,
                       .NgramModNMatch = 24};
  EXPECT_EQ(CalculateSmartParams(withGPU(12288), dir_ / "absent.gguf"), expected);
}

TEST_F(SmartParamsTest, MixtureOfExpertsCountsOnlyActiveExperts) {
  LogCapture logs;
  auto path = model({.architecture = "qwen3moe", .blocks = 48, .embedding = 2048,
                     .context = 262144, .kvHeads = 4, .keyLength = 128, .experts = 128,
                     .expertsUsed = 8, .parameterCount = 30'500'000'000},
                    18'000'000'000);
  SmartParams params = CalculateSmartParams(withGPU(12288), path);
  // 18 GB × 8/128 over 12 GiB is about 0.09: the roomiest settings.
  EXPECT_EQ(params.CacheTypeK, "q8_0");
  // Both caches stay at q8_0 here, while the unreadable model on the same GPU gets q4_0 for the
  // second one.
  EXPECT_EQ(params.CacheTypeV, "q8_0");
  EXPECT_EQ(params.BatchSize, 1024);
  EXPECT_EQ(params.UBatchSize, 512);
  // (1 + 1) × 128 × 48 × 4 = 49,152 bytes a token leave room for far more than the cap.
  EXPECT_EQ(params.ContextSize, 131072);
  EXPECT_EQ(params.SpecType, "ngram-mod");
  EXPECT_EQ(params.ReasoningMode, "auto");
  EXPECT_EQ(params.ReasoningBudget, -1);

  auto budget = logs.find("[smart-params] context size calculated from VRAM budget");
  ASSERT_TRUE(budget);
  EXPECT_EQ(testing::field(*budget, "vram_gb"), 12.0);
  // The logged size is that of the active experts: 18 GB × 8 / 128 = 1.125 GB, about 1.05 GiB. The
  // small tolerance allows for floating-point rounding.
  EXPECT_NEAR(testing::field(*budget, "model_gb").get<double>(), 1.125e9 / (1 << 30), 1e-9);
  EXPECT_EQ(testing::field(*budget, "kv_cost_per_token"), 49152);
  // The header allows 262,144 tokens, so the limit of 131,072 comes from the calculation and not
  // from the model.
  EXPECT_EQ(testing::field(*budget, "max_ctx"), 131072);
  EXPECT_TRUE(logs.find("[smart-params] reasoning model detected, auto-setting reasoning=auto"));
}

TEST_F(SmartParamsTest, RatioOfExactly085KeepsNgramSpeculation) {
  // 0.85 × 20 GiB exactly.
  auto path = model({.blocks = 32, .embedding = 4096}, 18'253'611'008);
  // 0.85 is both the limit for n-gram speculation, which it still includes, and the share of the
  // GPU that model and KV cache may fill. At this ratio the cache budget is 0 and the context
  // falls to its minimum of 2048.
  SmartParams params = CalculateSmartParams(withGPU(20480), path);
  EXPECT_EQ(params.CacheTypeK, "q4_0");
  EXPECT_EQ(params.CacheTypeV, "q4_0");
  EXPECT_EQ(params.BatchSize, 256);
  EXPECT_EQ(params.ContextSize, 2048);  // nothing is left for the KV cache
  EXPECT_EQ(params.SpecType, "ngram-mod");
}

TEST_F(SmartParamsTest, ModelFillingTheGPUGetsNoNgramSpeculation) {
  LogCapture logs;
  // 20 GiB on a 20 GiB GPU. The ratio is exactly 1.0, so the logged number can be compared without
  // a tolerance.
  auto path = model(kLlama8B, 20 * 1024 * kMiB);
  SmartParams params = CalculateSmartParams(withGPU(20480), path);
  EXPECT_EQ(params.CacheTypeK, "q4_1");
  EXPECT_EQ(params.CacheTypeV, "iq4_nl");
  EXPECT_EQ(params.BatchSize, 128);
  EXPECT_EQ(params.SpecType, "");
  // The n-gram fields must stay unset together with the type.
  EXPECT_EQ(params.NgramModNMin, 0);
  auto skipped = logs.find("[smart-params] VRAM too tight for ngram-mod, skipping");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(testing::field(*skipped, "ratio"), 1.0);
}

TEST_F(SmartParamsTest, SmallDenseModelsGetNoNgramSpeculation) {
  struct Case {
    std::string name;
    // Below 3,000,000,000 parameters speculation is off, and the limit itself is on. A missing
    // count and a stored 0 both mean that the size is unknown, which does not count as small. At 1
    // GB on 12 GiB the ratio is about 0.08, so memory cannot be the reason for an empty type.
    std::optional<std::uint64_t> parameterCount;
    std::string specType;
  } cases[] = {
      {"1.5B by header", 1'500'000'000, ""},
      {"2,999,999,999", 2'999'999'999, ""},
      {"3B", 3'000'000'000, "ngram-mod"},
      {"no count", std::nullopt, "ngram-mod"},
      {"count 0", 0, "ngram-mod"},
  };
  for (const auto& c : cases) {
    auto path = model({.blocks = 28, .embedding = 1536, .parameterCount = c.parameterCount},
                      1'000'000'000, "small.gguf");
    // Each pass writes the same path with the same file size, so an entry left from the pass
    // before could answer with the old parameter count.
    InvalidateGGUFCache();
    EXPECT_EQ(CalculateSmartParams(withGPU(12288), path).SpecType, c.specType) << c.name;
  }
}

TEST_F(SmartParamsTest, PredictionHeadTradesContextForDrafting) {
  // 46 blocks × 8 heads × 128 wide with q8_0/q4_0 caches: 73,600 bytes a token.
  const ModelShape head{.architecture = "glm4moe", .blocks = 46, .embedding = 4096,
                        .context = 131072, .kvHeads = 8, .keyLength = 128,
                        .predictionHead = true};
  // The same 20 GiB as withGPU(20480) below, so each file size is a direct fraction of the GPU
  // memory.
  const std::uint64_t gpuBytes = 20480 * kMiB;
  struct Case {
    std::string name;
    std::uint64_t fileSize;
    // The reduction comes after the rounding to 256 and drops the fraction: 72,704 × 0.8 =
    // 58,163.2 becomes 58163, and 131,072 × 0.9 = 117,964.8 becomes 117964. At 0.82 the budget
    // holds about 12,157 tokens, rounded down to 47 × 256 = 12,032.
    int context;
    std::string specType;
    std::string log;
  } cases[] = {
      // 0.6: 5 GiB left make 72,704 tokens after rounding to 256, then × 0.8.
      {"ratio 0.6", gpuBytes * 6 / 10, 58163, "draft-mtp",
       "[smart-params] MTP: context size reduced 20% for VRAM headroom"},
      // 0.25: (0.85 − 0.25) × 20 GiB hold the 131,072 cap, then × 0.9.
      {"ratio 0.25", gpuBytes / 4, 117964, "draft-mtp",
       "[smart-params] MTP: context size reduced 10% for VRAM headroom"},
      // 0.82: too little room to draft; the context stays as computed (q4_0 caches, 52,992
      // bytes a token in 0.03 × 20 GiB).
      {"ratio 0.82", gpuBytes * 82 / 100, 12032, "",
       "[smart-params] VRAM headroom insufficient for MTP, skipping auto-enable"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    auto path = model(head, c.fileSize, "head.gguf");
    InvalidateGGUFCache();
    SmartParams params = CalculateSmartParams(withGPU(20480), path);
    EXPECT_EQ(params.ContextSize, c.context) << c.name;
    EXPECT_EQ(params.SpecType, c.specType) << c.name;
    EXPECT_EQ(params.SpecDraftNMax, c.specType.empty() ? 0 : 3) << c.name;
    EXPECT_EQ(params.CacheTypeKDraft, c.specType.empty() ? "" : "q8_0") << c.name;
    // A model with a prediction head does not fall back to n-gram speculation. That holds at ratio
    // 0.82 too, although drafting is skipped there and 0.82 is below the 0.85 limit.
    EXPECT_EQ(params.NgramModNMin, 0) << c.name;
    EXPECT_TRUE(logs.find(c.log)) << c.name;
  }
}

}  // namespace
}  // namespace quenlo::system
