// The engine's launch record: everything llama-server is started with, built once per run from
// the configuration, the parameters computed for the hardware and the default model, and the
// engine access key. The supervisor (server_process.h) turns it into the command line and the
// environment (server_args.h); a restart after a crash reuses it unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "system/smart_params.h"

namespace quenlo::engine {

// Embedding inputs must fit one micro-batch of the engine (mean pooling refuses longer ones),
// and a knowledge-base chunk is up to 512 estimated tokens. Batch and micro-batch are raised to
// this when they come out smaller, which is always so for the computed CPU values (64 / 32).
inline constexpr std::int64_t kEmbeddingMicroBatch = 512;

struct ServerConfig {
  std::string ModelsDir;  // <application folder>/models
  bool MmprojAuto = false;
  bool MmprojOffload = false;
  std::string ServerPath;  // the engine executable, absolute
  std::int64_t Port = 0;
  std::string GPULayers;  // a decimal count or "auto"
  std::int64_t Threads = 0;
  bool FlashAttn = false;
  std::string CacheTypeK;
  std::string CacheTypeV;
  bool Mlock = false;
  bool KVUnified = false;
  bool CacheIdleSlots = false;
  std::int64_t CacheRAM = 0;
  std::int64_t ImageMinTokens = 0;
  std::int64_t ImageMaxTokens = 0;
  std::int64_t FitTarget = 0;
  std::int64_t FitCtx = 0;
  std::string Reasoning;
  std::int64_t ReasoningBudget = 0;
  std::string ReasoningFormat;
  std::string ReasoningBudgetMessage;
  std::string ModelsPreset;  // the preset file when it existed at build time, else empty
  std::int64_t ModelsMax = 0;
  std::int64_t SleepIdleSeconds = 0;
  bool Mmap = false;
  bool KVOffload = false;
  bool ContextShift = false;
  double MinP = 0;
  double DryMultiplier = 0;
  double DryBase = 0;
  std::int64_t DryAllowedLength = 0;
  std::string Device;
  // RPC workers ("host:port") the engine offloads layers to; only for an engine the program runs.
  std::vector<std::string> RPCServers;
  std::int64_t Parallel = 0;
  // The user's access key; empty when none. Reaches the engine through its environment,
  // never its command line (which any local user can read).
  std::string APIKey;
  // The key the engine gets when the user set none: random, for this run, known to the program
  // alone, so no other local user can drive the engine.
  std::string RunKey;
  std::string SpecType;
  std::int64_t SpecDraftNMax = 0;
  std::int64_t SpecDraftNMin = 0;
  std::string CacheTypeKDraft;
  std::string CacheTypeVDraft;
  std::int64_t SpecNgramModNMin = 0;
  std::int64_t SpecNgramModNMax = 0;
  std::int64_t SpecNgramModNMatch = 0;
  std::int64_t SpecNgramSimpleSizeN = 0;
  std::int64_t SpecNgramSimpleSizeM = 0;
  std::int64_t SpecNgramSimpleMinHits = 0;
  std::int64_t SpecNgramMapKSizeN = 0;
  std::int64_t SpecNgramMapKSizeM = 0;
  std::int64_t SpecNgramMapKMinHits = 0;
  std::int64_t SpecNgramMapK4VSizeN = 0;
  std::int64_t SpecNgramMapK4VSizeM = 0;
  std::int64_t SpecNgramMapK4VMinHits = 0;
  std::string LookupCacheStatic;
  std::string LookupCacheDynamic;
  std::string SpecDraftModel;
  bool Embedding = true;
  std::string Pooling = "mean";
  // The user asked to listen on every interface. Honoured only while an access key is in
  // force (see ListensOnAllInterfaces).
  bool ExposeServer = false;
  bool SwaFull = false;
  std::int64_t CtxCheckpoints = 0;
  std::int64_t CheckpointMinStep = 0;
  std::string Tools;
  bool PrefillAssistant = false;
  double SlotPromptSimilarity = 0;
  bool SkipChatParsing = false;
  std::string APIPrefix;
  bool SimpleIO = false;
  std::int64_t BatchSize = 0;
  std::int64_t UBatchSize = 0;
  std::int64_t ContextSize = 0;
  std::string SlotSavePath;
  bool SlotSaveEnabled = false;
  std::int64_t SpecDraftNgl = 0;
  std::string SpecDraftDevice;
  bool Agent = false;
  bool UIMcpProxy = false;
  std::string LoraPaths;

  bool operator==(const ServerConfig&) const = default;
};

// The key the engine demands: the user's, else the run's.
inline const std::string& EngineKey(const ServerConfig& config) {
  return config.APIKey.empty() ? config.RunKey : config.APIKey;
}

// An engine on every interface without an access key would let anyone on the network use it;
// exposure therefore needs the user's own key.
inline bool ListensOnAllInterfaces(const ServerConfig& config) {
  return config.ExposeServer && !config.APIKey.empty();
}
inline bool ExposureRefused(const ServerConfig& config) {
  return config.ExposeServer && config.APIKey.empty();
}

// What the launch record is built from. The caller resolves the paths (the configured engine
// path inside the application folder) and reads the access key from its store.
struct ServerConfigSources {
  config::Config config;
  system::SmartParams computed;       // for the hardware and the configured model file
  std::filesystem::path app_dir;      // the application folder
  std::filesystem::path server_path;  // llama_server_path, resolved
  std::string api_key;                // the user's key in force, empty when disabled or unset
  std::string run_key;                // the run's own key, used when api_key is empty
};

ServerConfig BuildServerConfig(const ServerConfigSources& sources);

}  // namespace quenlo::engine
