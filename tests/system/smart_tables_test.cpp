// Every decision table behind the smart parameters, row by row, including rows that a real
// model file never reaches (a tier 0–4 model always has a known cost per token).
#include <gtest/gtest.h>

#include "system/smart_tables.h"

namespace quenlo::system {
namespace {

// A 20 GiB card, picked so that the fractions used below are whole bytes: a tenth of kGPUBytes is
// exactly 2 GiB and a twentieth exactly 1 GiB. Rows on a limit therefore sit precisely on it, and
// adding 1 crosses it.
constexpr std::int64_t kGPUMiB = 20480;
constexpr std::int64_t kGPUBytes = kGPUMiB * 1024 * 1024;

// HasGPU stays true whatever `mib` is, so withGPU(0) and withGPU(-1) describe a card that is
// present but offers no usable memory, a different case from a HardwareInfo without a GPU.
HardwareInfo withGPU(std::int64_t mib = kGPUMiB) {
  return {.CPUCores = 8, .GPUVRAMMB = mib, .GPUName = "Test GPU", .HasGPU = true};
}

// RPC workers offering `workerMiB` beside the GPU of `hardware`.
HardwareInfo withWorkers(HardwareInfo hardware, std::int64_t workerMiB) {
  // `hardware` is a by-value copy, so the caller's GPU fields are kept and calls can be nested
  // around withGPU().
  hardware.RPCWorkerMB = workerMiB;
  return hardware;
}

// Sets the file size alone. The expert counts and the shape keep their defaults, so a row built
// from this varies only the memory ratio.
GGUFMetadata sized(std::int64_t fileSize) {
  GGUFMetadata meta;
  meta.FileSize = fileSize;
  return meta;
}

TEST(SmartTablesTest, KVBytesPerElementByCacheType) {
  // The last two rows pin the fallback: matching is case-sensitive, so "Q8_0" is not "q8_0", and
  // an unmatched or empty name costs the same as "q4_0".
  struct Case {
    std::string type;
    double bytes;
  } cases[] = {{"f32", 4},      {"f16", 2},     {"bf16", 2},      {"q8_0", 1},
               {"q5_1", 0.75},  {"q5_0", 0.6875}, {"q4_1", 0.625}, {"q4_0", 0.5625},
               {"iq4_nl", 0.5}, {"Q8_0", 0.5625}, {"", 0.5625}};
  // Exact comparison of doubles works here because each expected value is a sum of powers of two,
  // such as 0.6875 = 11/16.
  for (const auto& c : cases) EXPECT_EQ(kvBytesPerElement(c.type), c.bytes) << c.type;
}

TEST(SmartTablesTest, MemoryRatioCountsActiveExpertsOnly) {
  GGUFMetadata moe = sized(kGPUBytes);
  // The file is as large as the GPU, but 8 of 128 experts are active, so the expected ratio is 1.0
  // × 8 / 128 = 0.0625.
  moe.ExpertCount = 128;
  moe.ExpertUsed = 8;
  GGUFMetadata halfExperts = moe;
  halfExperts.ExpertUsed = 0;  // a count without the active number counts the whole file
  const GGUFMetadata half = sized(kGPUBytes / 2);
  const GGUFMetadata noSize = sized(0);
  // An empty `ratio` means that no ratio can be formed, which callers must keep apart from a small
  // one. In the last row GPUVRAMMB is filled in without HasGPU: 10 GiB over the workers' 20 GiB
  // gives 0.5, where counting the absent card as well would give 0.25.
  struct Case {
    std::string name;
    HardwareInfo hardware;
    const GGUFMetadata* metadata;
    std::optional<double> ratio;
  } cases[] = {
      {"dense", withGPU(), &half, 0.5},
      {"experts", withGPU(), &moe, 0.0625},
      {"expert count only", withGPU(), &halfExperts, 1.0},
      {"no GPU", HardwareInfo{.CPUCores = 8}, &half, std::nullopt},
      {"GPU without memory", withGPU(0), &half, std::nullopt},
      {"no metadata", withGPU(), nullptr, std::nullopt},
      {"no file size", withGPU(), &noSize, std::nullopt},
      // The workers' memory is offload memory like the GPU's.
      {"RPC workers alone", withWorkers(HardwareInfo{.CPUCores = 8}, kGPUMiB), &half, 0.5},
      {"GPU and RPC workers", withWorkers(withGPU(kGPUMiB / 4), kGPUMiB / 4 * 3), &half, 0.5},
      {"memory of a GPU that is not there", withWorkers(HardwareInfo{.CPUCores = 8, .GPUVRAMMB = kGPUMiB}, kGPUMiB), &half, 0.5},
  };
  for (const auto& c : cases) EXPECT_EQ(memoryRatio(c.hardware, c.metadata), c.ratio) << c.name;
}

TEST(SmartTablesTest, CacheTypesAndBatchByMemoryRatio) {
  // The upper limits are inclusive: a file at exactly 0.5, 0.7 or 0.85 of the memory keeps the
  // milder setting, and one byte more moves both the cache types and the batch to the next row.
  // Both choices share these limits, so changing one in the code means changing rows for both.
  struct Case {
    std::string name;
    std::int64_t fileSize;
    CacheTypes types;
    int batch;
  } cases[] = {
      {"small", 1'000'000, {"q8_0", "q8_0"}, 1024},
      {"0.5", kGPUBytes / 2, {"q8_0", "q8_0"}, 1024},
      {"above 0.5", kGPUBytes / 2 + 1, {"q8_0", "q4_0"}, 512},
      {"0.7", kGPUBytes / 10 * 7, {"q8_0", "q4_0"}, 512},
      {"above 0.7", kGPUBytes / 10 * 7 + 1, {"q4_0", "q4_0"}, 256},
      {"0.85", kGPUBytes / 20 * 17, {"q4_0", "q4_0"}, 256},
      {"above 0.85", kGPUBytes / 20 * 17 + 1, {"q4_1", "iq4_nl"}, 128},
      {"larger than the GPU", kGPUBytes * 3, {"q4_1", "iq4_nl"}, 128},
  };
  for (const auto& c : cases) {
    GGUFMetadata meta = sized(c.fileSize);
    EXPECT_EQ(chooseCacheTypes(withGPU(), &meta), c.types) << c.name;
    EXPECT_EQ(chooseBatchSize(withGPU(), &meta), c.batch) << c.name;
  }
}

TEST(SmartTablesTest, CacheTypesAndBatchWithoutRatio) {
  const GGUFMetadata noSize = sized(0);
  // Without a ratio, the cache types depend only on whether there is any offload memory, while the
  // batch follows its size, with each step starting at its stated GiB: 16384 MiB gives 1024 and
  // 16383 gives 512. Below 4 GiB the batch equals the one without a GPU, but the types still
  // differ. A file size of 0 behaves like missing metadata.
  struct Case {
    std::string name;
    HardwareInfo hardware;
    const GGUFMetadata* metadata;
    CacheTypes types;
    int batch;
  } cases[] = {
      {"no GPU", HardwareInfo{.CPUCores = 8}, nullptr, {"q4_0", "q4_0"}, 64},
      {"GPU without memory", withGPU(0), nullptr, {"q4_0", "q4_0"}, 64},
      {"negative memory", withGPU(-1), &noSize, {"q4_0", "q4_0"}, 64},
      {"16 GiB, no metadata", withGPU(16384), nullptr, {"q8_0", "q4_0"}, 1024},
      {"just under 16 GiB", withGPU(16383), nullptr, {"q8_0", "q4_0"}, 512},
      {"8 GiB, file size 0", withGPU(8192), &noSize, {"q8_0", "q4_0"}, 512},
      {"6 GiB", withGPU(6144), nullptr, {"q8_0", "q4_0"}, 256},
      {"4 GiB", withGPU(4096), nullptr, {"q8_0", "q4_0"}, 128},
      {"under 4 GiB", withGPU(4095), nullptr, {"q8_0", "q4_0"}, 64},
      {"8 GiB and 8 GiB of RPC workers", withWorkers(withGPU(8192), 8192), nullptr, {"q8_0", "q4_0"}, 1024},
      {"RPC workers alone, 6 GiB", withWorkers(HardwareInfo{.CPUCores = 8}, 6144), nullptr, {"q8_0", "q4_0"}, 256},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseCacheTypes(c.hardware, c.metadata), c.types) << c.name;
    EXPECT_EQ(chooseBatchSize(c.hardware, c.metadata), c.batch) << c.name;
  }
}

TEST(SmartTablesTest, KVBytesPerTokenFromTheShape) {
  const CacheTypes q8q4{"q8_0", "q4_0"};  // 1.5625 bytes for K and V together
  const CacheTypes q4q4{"q4_0", "q4_0"};  // 1.125
  // Arguments of 0 stand for values the model file does not state, which makes the code derive the
  // heads or their width from the embedding.
  auto shape = [](int blocks, int embedding, int kvHeads, int keyLength) {
    GGUFMetadata meta;
    meta.BlockCount = blocks;
    meta.EmbeddingLength = embedding;
    meta.KVHeadCount = kvHeads;
    meta.HeadDimKV = keyLength;
    return meta;
  };
  // Cost is blocks × heads × head width × bytes for K and V together. Stated heads give 32 × 8 ×
  // 128 × 1.5625 = 51200. With nothing but a width of 300, the single head takes all of it: 2 ×
  // 300 × 1.5625 = 937.5, cut to 937. A stated key length of 64 splits 4096 into 64 heads, so 2 ×
  // 4096 × 1.5625 = 12800.
  struct Case {
    std::string name;
    std::optional<GGUFMetadata> metadata;
    CacheTypes types;
    std::int64_t cost;
  } cases[] = {
      {"no metadata", std::nullopt, q8q4, 0},
      {"no blocks", shape(0, 4096, 8, 128), q8q4, 0},
      {"stated heads", shape(32, 4096, 8, 128), q8q4, 51200},
      {"wide, 128-wide heads assumed", shape(32, 4096, 0, 0), q8q4, 204800},
      {"384 wide: three heads", shape(2, 384, 0, 0), q8q4, 1200},
      {"256 wide: one head", shape(2, 256, 0, 0), q8q4, 800},
      {"300 wide: one head", shape(2, 300, 0, 0), q8q4, 937},
      {"stated key length only", shape(2, 4096, 0, 64), q8q4, 12800},
      {"no width: 32 heads of 0", shape(2, 0, 0, 0), q8q4, 0},
      {"no width, stated key length: 32 heads", shape(2, 0, 0, 64), q8q4, 6400},
      {"fraction cut", shape(1, 1, 0, 0), q4q4, 1},
  };
  for (const auto& c : cases) {
    // The pointer refers into the row itself, which outlives the call; a row without metadata
    // passes null.
    const GGUFMetadata* meta = c.metadata ? &*c.metadata : nullptr;
    EXPECT_EQ(kvBytesPerToken(meta, c.types), c.cost) << c.name;
  }
}

TEST(SmartTablesTest, ContextByTierAndGPUSize) {
  // Sizes in GiB, largest first, matching the columns of `table`; the loop below relies on that
  // order to find the upper end of each column.
  const std::int64_t columns[] = {24, 16, 12, 8, 6, 4, 3};
  const int table[6][7] = {
      {32768, 32768, 32768, 32768, 16384, 16384, 8192},
      {32768, 32768, 32768, 16384, 8192, 4096, 4096},
      {32768, 32768, 16384, 8192, 4096, 2048, 2048},
      {16384, 8192, 4096, 2048, 2048, 2048, 2048},
      {8192, 4096, 2048, 2048, 2048, 2048, 2048},
      {16384, 16384, 16384, 8192, 4096, 4096, 4096},
  };
  // The tier is used directly as the row number, and the last row belongs to kUnknownModelTier. A
  // new tier needs a row of its own, or this loop reads past the table.
  for (ModelTier tier = 0; tier <= kUnknownModelTier; ++tier) {
    for (int column = 0; column < 7; ++column) {
      EXPECT_EQ(tierContextSize(tier, columns[column]), table[tier][column])
          << "tier " << tier << ", " << columns[column] << " GiB";
      // Each column holds up to the next one.
      if (column > 0) {
        // One GiB below the previous column still reads this one: 23 GiB counts as 16, and 15 as
        // 12.
        EXPECT_EQ(tierContextSize(tier, columns[column - 1] - 1), table[tier][column]) << tier;
      }
    }
    // Sizes beyond both ends stay in the outer columns, so 80 GiB gains nothing over 24 and 0 GiB
    // is treated like 3.
    EXPECT_EQ(tierContextSize(tier, 80), table[tier][0]) << tier;
    EXPECT_EQ(tierContextSize(tier, 0), table[tier][6]) << tier;
  }
}

TEST(SmartTablesTest, ContextSizeRules) {
  const CacheTypes q8q8{"q8_0", "q8_0"};
  // The fixed head values make the cost per token depend on the blocks alone. Giving `experts`
  // also sets 8 active ones, so the file counts only in part.
  auto meta = [](std::int64_t fileSize, int blocks, int context, int experts) {
    GGUFMetadata m;
    m.FileSize = fileSize;
    m.BlockCount = blocks;
    m.EmbeddingLength = 4096;
    m.KVHeadCount = 8;
    m.HeadDimKV = 128;
    m.ContextLength = context;
    m.ExpertCount = experts;
    m.ExpertUsed = experts > 0 ? 8 : 0;
    return m;
  };
  // 32 blocks with q8_0 caches: 65,536 bytes a token.
  const std::int64_t perToken = 65536;
  // File sizes are written as this budget minus a number of tokens, so each row states directly
  // how many tokens are left for the cache.
  const std::int64_t usable = kGPUBytes / 20 * 17;  // 0.85 of the GPU
  // Tier 1 at 20 GiB would read 32768 from the table, so 9984 proves that the budget decided. The
  // trained context may go below the 2048 floor, as 512 shows, but the expert minimum of 4096 is
  // applied after it and lifts 1024. With 128 experts a file of four budgets counts as a quarter
  // of one, leaving room for more tokens than the cap.
  struct Case {
    std::string name;
    HardwareInfo hardware;
    std::optional<GGUFMetadata> metadata;
    ModelTier tier;
    int context;
  } cases[] = {
      {"no GPU", HardwareInfo{.CPUCores = 8}, meta(1000, 32, 0, 0), 1, 4096},
      {"GPU without memory", withGPU(0), meta(1000, 32, 0, 0), 1, 4096},
      {"budget: 10,000 tokens round down", withGPU(), meta(usable - 10000 * perToken, 32, 0, 0),
       1, 9984},
      {"budget below 2048 tokens", withGPU(), meta(usable - 100 * perToken, 32, 0, 0), 1, 2048},
      {"nothing left", withGPU(), meta(usable, 32, 0, 0), 1, 2048},
      {"trained context is smaller", withGPU(), meta(usable - 10000 * perToken, 32, 4000, 0), 1,
       4000},
      {"trained context below the floor", withGPU(), meta(1000, 32, 512, 0), 1, 512},
      {"capped", withGPU(), meta(1000, 32, 0, 0), 1, 131072},
      {"experts: active share only", withGPU(), meta(usable * 4, 32, 0, 128), 1, 131072},
      // No file size or no blocks: the tier table, then the trained context, then experts.
      {"table, no metadata", withGPU(12288), std::nullopt, 5, 16384},
      {"table, trained context", withGPU(24576), meta(0, 32, 8192, 0), 5, 8192},
      {"table, experts raise", withGPU(8192), meta(0, 80, 0, 64), 4, 4096},
      {"table, experts raise the trained context", withGPU(24576), meta(0, 32, 1024, 64), 2,
       4096},
      {"table, no blocks", withGPU(6144), meta(1000, 0, 0, 0), 5, 4096},
      {"budget of the GPU and RPC workers together", withWorkers(withGPU(kGPUMiB / 2), kGPUMiB / 2),
       meta(usable - 10000 * perToken, 32, 0, 0), 1, 9984},
      {"budget of RPC workers alone", withWorkers(HardwareInfo{.CPUCores = 8}, kGPUMiB),
       meta(usable - 10000 * perToken, 32, 0, 0), 1, 9984},
      {"table, RPC workers", withWorkers(withGPU(8192), 4096), std::nullopt, 5, 16384},
  };
  for (const auto& c : cases) {
    const GGUFMetadata* m = c.metadata ? &*c.metadata : nullptr;
    EXPECT_EQ(chooseContextSize(c.hardware, m, c.tier, q8q8), c.context) << c.name;
  }
}

}  // namespace
}  // namespace quenlo::system
