// Tier, memory ratio, KV cache types, KV cost per token and batch size.
#include "system/smart_tables.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace quenlo::system {

namespace {
// Maps a model's shape and size, set against the offload memory, to discrete engine settings. The
// central figure is the memory ratio: cache types and batch size are read from it in steps, with
// fallbacks when it cannot be computed. The chosen cache types then determine the cost of a
// context token, while the tier and memory size index a fixed context table. The functions keep no
// state and depend only on their arguments.
constexpr double kMiB = 1024.0 * 1024.0;
}  // namespace

double kvBytesPerElement(std::string_view cacheType) {
  static constexpr std::array<std::pair<std::string_view, double>, 9> kSizes = {{
      {"f32", 4}, {"f16", 2}, {"bf16", 2}, {"q8_0", 1}, {"q5_1", 0.75},
      {"q5_0", 0.6875}, {"q4_1", 0.625}, {"q4_0", 0.5625}, {"iq4_nl", 0.5},
  }};
  for (auto [name, size] : kSizes) {
    if (name == cacheType) return size;
  }
  return 0.5625;
}

ModelTier tierFromShape(const GGUFMetadata& metadata) {
  if (metadata.BlockCount <= 0 || metadata.EmbeddingLength <= 0) return kUnknownModelTier;
  // Widened before multiplying so that large header values do not overflow int. 32 blocks of width
  // 4096 give 131072 / 1000 = 131, which is tier 1.
  std::int64_t size = std::int64_t{metadata.BlockCount} * metadata.EmbeddingLength / 1000;
  if (size < 80) return 0;
  if (size < 160) return 1;
  if (size < 300) return 2;
  if (size < 500) return 3;
  return 4;
}

double activeModelBytes(const GGUFMetadata& metadata) {
  double bytes = static_cast<double>(metadata.FileSize);
  // Both counts must be positive, which also rules out a division by zero. With 2 of 8 experts
  // used, a 24 GiB file counts as 6 GiB.
  if (metadata.ExpertUsed > 0 && metadata.ExpertCount > 0) {
    bytes = bytes * metadata.ExpertUsed / metadata.ExpertCount;
  }
  return bytes;
}

std::optional<double> memoryRatio(const HardwareInfo& hardware, const GGUFMetadata* metadata) {
  const std::int64_t offloadMB = OffloadMemoryMB(hardware);
  // Keeps the divisor below positive. An 8 GiB model on 16384 MiB gives 0.5.
  if (offloadMB <= 0) return std::nullopt;
  if (metadata == nullptr || metadata->FileSize <= 0) return std::nullopt;
  return activeModelBytes(*metadata) / (static_cast<double>(offloadMB) * kMiB);
}

CacheTypes chooseCacheTypes(const HardwareInfo& hardware, const GGUFMetadata* metadata) {
  if (OffloadMemoryMB(hardware) <= 0) return {"q4_0", "q4_0"};
  auto ratio = memoryRatio(hardware, metadata);
  // Memory is there but the model's share of it is unknown, so this takes the same pair as a ratio
  // between 0.5 and 0.7.
  if (!ratio) return {"q8_0", "q4_0"};
  if (*ratio <= 0.5) return {"q8_0", "q8_0"};
  if (*ratio <= 0.7) return {"q8_0", "q4_0"};
  if (*ratio <= 0.85) return {"q4_0", "q4_0"};
  return {"q4_1", "iq4_nl"};
}

std::int64_t kvBytesPerToken(const GGUFMetadata* metadata, const CacheTypes& cacheTypes) {
  if (metadata == nullptr || metadata->BlockCount <= 0) return 0;
  std::int64_t headDim = metadata->HeadDimKV;
  if (headDim <= 0) {
    headDim = metadata->EmbeddingLength;
    // A wide model without a stated key length: assume the common 128-wide heads.
    if (headDim > 256 && headDim % 128 == 0) headDim = 128;
  }
  std::int64_t heads = metadata->KVHeadCount;
  // Derives the count from the width: 4096 / 128 gives 32 heads. 32 is also the fallback when the
  // division yields nothing usable.
  if (heads <= 0) {
    heads = headDim > 0 ? metadata->EmbeddingLength / headDim : 0;
    if (heads <= 0) heads = 32;
  }
  // With q8_0 for both, 128-wide heads, 32 blocks and 32 heads: 2 × 128 × 32 × 32 = 262144 bytes
  // per token.
  double cost = (kvBytesPerElement(cacheTypes.k) + kvBytesPerElement(cacheTypes.v)) *
                static_cast<double>(headDim) * metadata->BlockCount * static_cast<double>(heads);
  // Nonsense shapes from a hostile header must not overflow; they simply cost "very much".
  if (!(cost < 0x1p62)) return std::int64_t{1} << 62;
  return cost > 0 ? static_cast<std::int64_t>(cost) : 0;
}

int tierContextSize(ModelTier tier, std::int64_t gpuGiB) {
  // Columns: at least 24, 16, 12, 8, 6, 4 GiB, then below 4 GiB.
  static constexpr std::array<std::int64_t, 6> kColumnsGiB = {24, 16, 12, 8, 6, 4};
  // Rows are tiers 0 to 4, then the unknown tier.
  static constexpr std::array<std::array<int, 7>, 6> kContext = {{
      {32768, 32768, 32768, 32768, 16384, 16384, 8192},
      {32768, 32768, 32768, 16384, 8192, 4096, 4096},
      {32768, 32768, 16384, 8192, 4096, 2048, 2048},
      {16384, 8192, 4096, 2048, 2048, 2048, 2048},
      {8192, 4096, 2048, 2048, 2048, 2048, 2048},
      {16384, 16384, 16384, 8192, 4096, 4096, 4096},
  }};
  // Stops at the first limit the memory reaches, or at the last column if it reaches none. 10 GiB
  // stops at the 8 GiB column, so tier 1 gets 16384.
  std::size_t column = 0;
  while (column < kColumnsGiB.size() && gpuGiB < kColumnsGiB[column]) ++column;
  // A tier outside 0 to 4 uses the unknown row, which keeps the index within the table.
  std::size_t row = tier >= 0 && tier < kUnknownModelTier ? tier : kUnknownModelTier;
  return kContext[row][column];
}

int chooseBatchSize(const HardwareInfo& hardware, const GGUFMetadata* metadata) {
  if (OffloadMemoryMB(hardware) <= 0) return 64;
  if (auto ratio = memoryRatio(hardware, metadata)) {
    if (*ratio <= 0.5) return 1024;
    if (*ratio <= 0.7) return 512;
    if (*ratio <= 0.85) return 256;
    return 128;
  }
  // Reached only without a ratio. The division rounds down, so 8188 MiB counts as 7 GiB and gets
  // 256, not 512.
  std::int64_t gpuGiB = OffloadMemoryMB(hardware) / 1024;
  if (gpuGiB >= 16) return 1024;
  if (gpuGiB >= 8) return 512;
  if (gpuGiB >= 6) return 256;
  if (gpuGiB >= 4) return 128;
  return 64;
}

}  // namespace quenlo::system
