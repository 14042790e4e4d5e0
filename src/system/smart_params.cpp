// Assembling the computed engine parameters for one model on this machine.
#include "system/smart_params.h"

#include <algorithm>

#include "common/log.h"
#include "system/smart_tables.h"

namespace quenlo::system {

namespace {

// Models below this many parameters gain too little from n-gram drafting to pay for it.
constexpr std::int64_t kNgramMinParams = 3'000'000'000;

// Half the logical processors less two, but at least 2: 16 give 8 - 2 = 6, while 9 or fewer end at
// the floor.
int threadCount(int logicalProcessors) {
  int half = logicalProcessors / 2;
  if (half == 0) half = logicalProcessors;
  return std::max(half - 2, 2);
}

void setReasoning(SmartParams& params) {
  params.ReasoningMode = "auto";
  params.ReasoningBudget = -1;
  log::info("[smart-params] reasoning model detected, auto-setting reasoning=auto",
            {{"reasoning", params.ReasoningMode}});
}

// Drafting with the model's own prediction head. It needs GPU headroom: with little left it is
// skipped, otherwise the context gives up 10 or 20 percent for it.
void enableMTP(SmartParams& params, const HardwareInfo& hardware, const GGUFMetadata& metadata) {
  // Without a ratio (no offload memory or no file size) the context stays as it is and drafting is
  // still switched on.
  if (auto ratio = memoryRatio(hardware, &metadata)) {
    if (*ratio > 0.8) {
      log::warn("[smart-params] VRAM headroom insufficient for MTP, skipping auto-enable",
                {{"ratio", *ratio}});
      // Leaves SpecType empty. The caller does not try n-gram drafting instead, since it picks
      // between the two by HasMTP alone.
      return;
    }
    bool tight = *ratio > 0.5;
    // Scales the context already chosen, so ContextSize must be set before this call. From 32768,
    // a ratio of 0.6 leaves 26214 and a ratio of 0.4 leaves 29491.
    params.ContextSize = static_cast<int>(params.ContextSize * (tight ? 0.8 : 0.9));
    log::info(tight ? "[smart-params] MTP: context size reduced 20% for VRAM headroom"
                    : "[smart-params] MTP: context size reduced 10% for VRAM headroom",
              {{"ratio", *ratio}, {"ctx_reduced", params.ContextSize}});
  }
  params.SpecType = "draft-mtp";
  params.CacheTypeKDraft = "q8_0";
  params.CacheTypeVDraft = "q8_0";
  params.SpecDraftNMax = 3;
  if (metadata.HasReasoning) {
    params.SpecDraftNMax = 2;
    log::info("[smart-params] MTP + reasoning model detected, reducing SpecDraftNMax to 2");
  }
}

// N-gram drafting for GPU machines, unless the model fills the GPU or is too small to gain.
void enableNgram(SmartParams& params, const HardwareInfo& hardware, const GGUFMetadata* metadata) {
  // memoryRatio gives a value only for non-null metadata, which is what allows the dereferences
  // inside this block. Without a ratio both tests are skipped and drafting is enabled.
  if (auto ratio = memoryRatio(hardware, metadata)) {
    if (*ratio > 0.85) {
      log::info("[smart-params] VRAM too tight for ngram-mod, skipping", {{"ratio", *ratio}});
      return;
    }
    // A count of 0 or less is not taken as small, so such a model still gets drafting.
    if (metadata->NParams >= 1 && metadata->NParams < kNgramMinParams) {
      log::info("[smart-params] model too small for ngram-mod, skipping",
                {{"n_params", metadata->NParams}});
      return;
    }
  }
  params.SpecType = "ngram-mod";
  params.NgramModNMin = 48;
  params.NgramModNMax = 64;
  params.NgramModNMatch = 24;
  log::info("[smart-params] non-MTP model with GPU detected, auto-enabling ngram_mod "
            "speculative decoding");
}

}  // namespace

// Does not pass a parse failure on: it is logged, and the caller gets the unknown tier with empty
// metadata and can carry on from the hardware alone.
TierResult DetectModelTier(const std::filesystem::path& modelPath) {
  auto metadata = ParseGGUFMetadataCached(modelPath);
  if (!metadata) {
    log::error("[smart-params] GGUF parse failed, using unknown tier",
               {{"path", modelPath.string()}, log::err(metadata.error())});
    return {};
  }
  log::info("[smart-params] GGUF metadata",
            {{"arch", metadata->Architecture},
             {"block_count", metadata->BlockCount},
             {"embedding_length", metadata->EmbeddingLength},
             {"context_length", metadata->ContextLength}});
  return {tierFromShape(*metadata), *metadata};
}

// The order matters. Cache types come before the context size, because they set what a token
// costs, and the context size comes before enableMTP, which shrinks it. The tier and metadata come
// from a single header read and feed all the table lookups.
SmartParams CalculateSmartParams(const HardwareInfo& hardware,
                                 const std::filesystem::path& modelPath) {
  SmartParams params;
  params.GPULayers = hardware.HasGPU ? 99 : 0;
  params.Threads = threadCount(hardware.CPUCores);
  params.FlashAttn = hardware.HasGPU;

  auto [tier, metadata] = DetectModelTier(modelPath);
  // Null stands for an unreadable header, and the table functions accept it. The pointer refers to
  // the local result above, so it must not be kept beyond this call.
  const GGUFMetadata* meta = metadata ? &*metadata : nullptr;
  CacheTypes cacheTypes = chooseCacheTypes(hardware, meta);
  params.CacheTypeK = cacheTypes.k;
  params.CacheTypeV = cacheTypes.v;
  params.Mlock = true;
  params.MmprojOffload = hardware.HasGPU;
  params.ContextSize = chooseContextSize(hardware, meta, tier, cacheTypes);
  params.BatchSize = chooseBatchSize(hardware, meta);
  // Tied to the batch size: 1024 gives 512, and the smallest batch, 64, gives 32.
  params.UBatchSize = params.BatchSize / 2;

  if (meta != nullptr && meta->HasReasoning) setReasoning(params);
  // A prediction head takes precedence over n-gram drafting, which needs a local GPU; worker
  // memory alone does not enable it.
  if (meta != nullptr && meta->HasMTP) {
    enableMTP(params, hardware, *meta);
  } else if (hardware.HasGPU) {
    enableNgram(params, hardware, meta);
  }
  return params;
}

}  // namespace quenlo::system
