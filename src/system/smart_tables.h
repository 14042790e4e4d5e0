// The decision tables behind the computed engine parameters: how much of the offload memory (the
// GPU's and the RPC workers') a model fills, which KV cache types and batch size follow from
// that, what one token of context costs, and the context size that fits. Separate from the assembly in smart_params.cpp so each table can
// be checked on its own, including rows a real model file never reaches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "system/gguf.h"
#include "system/hardware.h"
#include "system/smart_params.h"

namespace quenlo::system {

struct CacheTypes {
  std::string k;
  std::string v;
  bool operator==(const CacheTypes&) const = default;
};

// Bytes one KV cache element takes for a cache type name (unknown names as q4_0).
double kvBytesPerElement(std::string_view cacheType);

// The tier from the model's shape; unknown without block count and embedding width.
ModelTier tierFromShape(const GGUFMetadata& metadata);

// The bytes of the model that work on every token: the file size, or for mixture-of-experts
// models only the active experts' share of it.
double activeModelBytes(const GGUFMetadata& metadata);

// The model's share of the offload memory (the GPU's and the RPC workers'): file size (only the
// active experts' share for mixture-of-experts models) over those bytes. None without offload
// memory or without a file size.
std::optional<double> memoryRatio(const HardwareInfo& hardware, const GGUFMetadata* metadata);

CacheTypes chooseCacheTypes(const HardwareInfo& hardware, const GGUFMetadata* metadata);

// KV cache bytes per token of context for the chosen cache types; 0 without a usable shape.
std::int64_t kvBytesPerToken(const GGUFMetadata* metadata, const CacheTypes& cacheTypes);

// The context by tier and GPU memory, for models whose cost per token is unknown.
int tierContextSize(ModelTier tier, std::int64_t gpuGiB);

int chooseContextSize(const HardwareInfo& hardware, const GGUFMetadata* metadata, ModelTier tier,
                      const CacheTypes& cacheTypes);

int chooseBatchSize(const HardwareInfo& hardware, const GGUFMetadata* metadata);

}  // namespace quenlo::system
