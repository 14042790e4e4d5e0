// The context size: as many tokens as the KV cache can hold in the offload memory (the GPU's and
// the RPC workers') the model leaves free, or, when the model's cost per token is unknown, a
// table by tier and that memory's size.
#include <algorithm>

#include "common/log.h"
#include "system/smart_tables.h"

namespace quenlo::system {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = kMiB * 1024.0;
// Share of the GPU the engine may plan for; the rest is its working space.
constexpr double kUsableShare = 0.85;
constexpr int kWithoutGPU = 4096;
constexpr int kSmallest = 2048;
constexpr int kLargest = 131072;
constexpr std::int64_t kStep = 256;

int fromMemoryBudget(const HardwareInfo& hardware, const GGUFMetadata& metadata,
                     double modelBytes, double available, std::int64_t costPerToken) {
  // Capped before the conversion; anything above the largest context ends there anyway.
  double fitting = std::min(available / static_cast<double>(costPerToken), 1e15);
  std::int64_t tokens = static_cast<std::int64_t>(fitting) / kStep * kStep;
  tokens = std::max<std::int64_t>(tokens, kSmallest);
  std::int64_t context = metadata.ContextLength > 0 && metadata.ContextLength < tokens
                             ? metadata.ContextLength
                             : tokens;
  context = std::min<std::int64_t>(context, kLargest);
  log::info("[smart-params] context size calculated from VRAM budget",
            {{"vram_gb", static_cast<double>(OffloadMemoryMB(hardware)) * kMiB / kGiB},
             {"model_gb", modelBytes / kGiB},
             {"available_kv_gb", available / kGiB},
             {"kv_cost_per_token", costPerToken},
             {"max_ctx", context}});
  return static_cast<int>(context);
}

int fromTierTable(const HardwareInfo& hardware, const GGUFMetadata* metadata, ModelTier tier) {
  int context = tierContextSize(tier, OffloadMemoryMB(hardware) / 1024);
  if (metadata == nullptr) return context;
  if (metadata->ContextLength > 0 && metadata->ContextLength < context) {
    context = metadata->ContextLength;
  }
  // Mixture-of-experts models are unusable below 4096 tokens.
  if (metadata->ExpertCount > 0 && context < kWithoutGPU) context = kWithoutGPU;
  return context;
}

}  // namespace

int chooseContextSize(const HardwareInfo& hardware, const GGUFMetadata* metadata, ModelTier tier,
                      const CacheTypes& cacheTypes) {
  if (OffloadMemoryMB(hardware) <= 0) return kWithoutGPU;
  if (metadata != nullptr && metadata->FileSize > 0 && metadata->BlockCount > 0) {
    double modelBytes = activeModelBytes(*metadata);
    double available = kUsableShare * static_cast<double>(OffloadMemoryMB(hardware)) * kMiB - modelBytes;
    if (available <= 0) return kSmallest;
    if (std::int64_t cost = kvBytesPerToken(metadata, cacheTypes); cost > 0) {
      return fromMemoryBudget(hardware, *metadata, modelBytes, available, cost);
    }
  }
  return fromTierTable(hardware, metadata, tier);
}

}  // namespace quenlo::system
