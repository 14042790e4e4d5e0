// Engine resource settings chosen from the hardware and a model file's header: GPU layers,
// threads, batch sizes, KV cache types, the context that fits the GPU's memory, speculative
// decoding, reasoning mode. The user's configuration may override each of them; that choice is
// made where the engine's launch record is built, not here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "system/gguf.h"
#include "system/hardware.h"

namespace quenlo::system {

// 0 (small) … 4 (large) from the model's shape (block count × embedding width); 5 when the
// header gives no shape.
using ModelTier = int;
inline constexpr ModelTier kUnknownModelTier = 5;

struct SmartParams {
  int GPULayers = 0;
  int Threads = 0;
  int BatchSize = 0;
  int UBatchSize = 0;
  bool FlashAttn = false;
  std::string CacheTypeK;
  std::string CacheTypeV;
  bool Mlock = false;
  bool MmprojOffload = false;
  int ContextSize = 0;
  std::string SpecType;  // "" (none), "draft-mtp" or "ngram-mod"
  int SpecDraftNMax = 0;
  int SpecDraftNMin = 0;
  std::string CacheTypeKDraft;
  std::string CacheTypeVDraft;
  int NgramModNMin = 0;
  int NgramModNMax = 0;
  int NgramModNMatch = 0;
  std::string ReasoningMode;  // "auto" for reasoning models, else empty
  int ReasoningBudget = 0;    // -1 (unlimited) for reasoning models

  bool operator==(const SmartParams&) const = default;
};

struct TierResult {
  ModelTier tier = kUnknownModelTier;
  std::optional<GGUFMetadata> metadata;  // absent when the header cannot be read
};

// The model's tier, reading its header through the metadata cache.
TierResult DetectModelTier(const std::filesystem::path& modelPath);

// The parameters for `modelPath` on `hardware`. The file need not exist: without a readable
// header the parameters follow from the hardware alone.
SmartParams CalculateSmartParams(const HardwareInfo& hardware,
                                 const std::filesystem::path& modelPath);

}  // namespace quenlo::system
