/*
 * Merges the user's settings with values computed for the machine into one ServerConfig, from
 * which the command line and environment are then built. BuildServerConfig fills a single record
 * step by step: first the paths and keys, then the settings copied as they are, then those where a
 * computed value stands in for one not set. What counts as not set depends on the field: zero or
 * less, an empty text or an empty optional. The order of the steps matters, since later ones read
 * or replace fields written earlier.
 */
#include "engine/server_config.h"

#include <algorithm>
#include <system_error>

#include "common/log.h"
#include "models/auxiliary_models.h"

namespace quenlo::engine {
namespace {

namespace fs = std::filesystem;

// Replaces a configured value below 1, so a record built here has a positive idle time and
// --sleep-idle-seconds is written.
constexpr std::int64_t kDefaultSleepIdleSeconds = 120;
constexpr const char* kPresetFileName = "router-preset.ini";

// The user's number comes first, then the computed one: 0 and 33 give "33", 0 and 0 give "auto".
// The result is not empty, so --gpu-layers appears on the command line.
std::string gpu_layers(const config::Config& config, const system::SmartParams& computed) {
  if (config.gpu_layers > 0) return std::to_string(config.gpu_layers);
  if (computed.GPULayers > 0) return std::to_string(computed.GPULayers);
  return "auto";
}

std::string text_or(const std::string& configured, const std::string& computed) {
  return configured.empty() ? computed : configured;
}

// The error code keeps exists from throwing. A check that fails counts as no preset, and the empty
// text then leaves out the preset flags.
std::string existing_preset(const fs::path& app_dir) {
  const fs::path preset = app_dir / kPresetFileName;
  std::error_code error;
  return fs::exists(preset, error) ? preset.string() : std::string();
}

// Where the engine saves slots. It takes only an existing folder and stops at start on a path
// that is not one, so the folder is made here: slots/ of the application folder when none is
// configured, a relative path inside the application folder. Empty (no saving) when the folder
// cannot be made.
std::string slot_folder(const std::string& configured, const fs::path& app_dir) {
  fs::path folder = configured.empty() ? fs::path("slots") : fs::path(configured);
  // With the application folder /app, "data/../slots" becomes /app/slots. An absolute path is used
  // as configured.
  if (folder.is_relative()) folder = (app_dir / folder).lexically_normal();
  std::error_code error;
  // The result is not looked at here: what counts is whether a folder stands at the path
  // afterwards, which the next test finds out for a new folder, an existing one and a file in the
  // way alike.
  fs::create_directories(folder, error);
  if (!fs::is_directory(folder, error)) {
    log::warn("[server] slot folder unusable, slots cannot be saved", {{"path", folder.string()}});
    return {};
  }
  return folder.string();
}

// The configured speculative settings; the computed ones are taken only when the user chose no
// type and the computation found one.
void fill_speculative(ServerConfig& out, const config::Config& config,
                      const system::SmartParams& computed) {
  // The user's values go in first, so the early return below leaves a complete set, and the
  // computed part only has to replace or fill in.
  out.SpecType = config.spec_type;
  out.SpecDraftNMax = config.spec_draft_n_max;
  out.SpecDraftNMin = config.spec_draft_n_min;
  out.CacheTypeKDraft = config.cache_type_k_draft;
  out.CacheTypeVDraft = config.cache_type_v_draft;
  out.SpecNgramModNMin = config.spec_ngram_mod_n_min;
  out.SpecNgramModNMax = config.spec_ngram_mod_n_max;
  out.SpecNgramModNMatch = config.spec_ngram_mod_n_match;
  if (!config.spec_type.empty() || computed.SpecType.empty()) return;

  out.SpecType = computed.SpecType;
  // The two draft limits belong to the computed type and replace the configured ones, whereas the
  // cache types and n-gram numbers only fill gaps.
  out.SpecDraftNMax = computed.SpecDraftNMax;
  out.SpecDraftNMin = computed.SpecDraftNMin;
  out.CacheTypeKDraft = text_or(out.CacheTypeKDraft, computed.CacheTypeKDraft);
  out.CacheTypeVDraft = text_or(out.CacheTypeVDraft, computed.CacheTypeVDraft);
  // Keeps a number the user set: a configured 4 stays 4 against a computed 8, and 0 becomes 8. A
  // computed value of 0 or less changes nothing.
  auto fill_zero = [](std::int64_t& value, int computed_value) {
    if (value == 0 && computed_value > 0) value = computed_value;
  };
  fill_zero(out.SpecNgramModNMin, computed.NgramModNMin);
  fill_zero(out.SpecNgramModNMax, computed.NgramModNMax);
  fill_zero(out.SpecNgramModNMatch, computed.NgramModNMatch);
}

void fill_batches(ServerConfig& out, const config::Config& config,
                  const system::SmartParams& computed) {
  // A configured batch also decides the micro-batch, as half of it: 2048 gives 1024, and the
  // computed micro-batch is ignored. Without one, both computed sizes are taken.
  out.BatchSize = config.batch_size >= 1 ? config.batch_size : computed.BatchSize;
  out.UBatchSize = config.batch_size >= 1 ? config.batch_size / 2 : computed.UBatchSize;
  // Reads Embedding from the record, so that field must have its final value before this function
  // runs.
  if (!out.Embedding || out.UBatchSize >= kEmbeddingMicroBatch) return;
  // Logged before the change, so the entry shows the old sizes beside the new one.
  log::info("[smart-params] batch raised so a knowledge-base chunk fits one embedding micro-batch",
            {{"batch_size", out.BatchSize}, {"ubatch_size", out.UBatchSize},
             {"raised_to", kEmbeddingMicroBatch}});
  // Raising the batch as well keeps it at least as large as the micro-batch; a batch that is
  // already larger stays.
  out.BatchSize = std::max(out.BatchSize, kEmbeddingMicroBatch);
  out.UBatchSize = kEmbeddingMicroBatch;
}

void fill_engine_sizes(ServerConfig& out, const config::Config& config,
                       const system::SmartParams& computed) {
  out.GPULayers = gpu_layers(config, computed);
  out.Threads = config.threads >= 1 ? config.threads : computed.Threads;
  // An optional tells "switched off" from "not set": a configured false wins over a computed true,
  // and only an empty one takes the computed value. Mlock below works the same way.
  out.FlashAttn = config.flash_attn.value_or(computed.FlashAttn);
  out.CacheTypeK = text_or(config.cache_type_k, computed.CacheTypeK);
  out.CacheTypeV = text_or(config.cache_type_v, computed.CacheTypeV);
  out.Mlock = config.mlock.value_or(computed.Mlock);
  out.ContextSize = config.context_size >= 1 ? config.context_size : computed.ContextSize;
  out.Reasoning = text_or(config.reasoning, computed.ReasoningMode);
  // Tested against 0 and not for 1 or more, so a negative budget counts as the user's choice too.
  out.ReasoningBudget = config.reasoning_budget != 0 ? config.reasoning_budget : computed.ReasoningBudget;
  fill_batches(out, config, computed);
}

// Copies settings that have no computed counterpart. The few lines with a condition apply a
// default, add to a limit or depend on the engine mode.
void copy_plain_settings(ServerConfig& out, const config::Config& c) {
  out.MmprojAuto = c.mmproj_auto;
  out.Port = c.port;
  out.KVUnified = c.kv_unified;
  out.CacheIdleSlots = c.cache_idle_slots;
  out.CacheRAM = c.cache_ram;
  out.ImageMinTokens = c.image_min_tokens;
  out.ImageMaxTokens = c.image_max_tokens;
  out.FitTarget = c.fit_target;
  out.FitCtx = c.fit_ctx;
  out.ReasoningFormat = c.reasoning_format;
  out.ReasoningBudgetMessage = c.reasoning_budget_message;
  // The reranker and a dedicated embedding model run beside the chat models. Room for both is
  // kept whether or not they are set, so one chosen in the settings while the engine runs loads
  // without evicting the chat model (the limit is fixed at the engine's start); a switch of the
  // one chat model unloads the previous one itself.
  out.ModelsMax = (c.models_max >= 1 ? c.models_max : 1) + models::kAuxiliaryRoles;
  out.SleepIdleSeconds = c.sleep_idle_seconds >= 1 ? c.sleep_idle_seconds : kDefaultSleepIdleSeconds;
  out.Mmap = c.mmap;
  out.KVOffload = c.kv_offload;
  out.ContextShift = c.context_shift;
  out.MinP = c.min_p;
  out.DryMultiplier = c.dry_multiplier;
  out.DryBase = c.dry_base;
  out.DryAllowedLength = c.dry_allowed_length;
  out.Device = c.device;
  // In another engine mode the record's list stays as it was created, so configured workers are
  // not passed on.
  if (c.engine_mode == "local") out.RPCServers = c.rpc_servers;
  out.Parallel = c.parallel;
  out.SpecNgramSimpleSizeN = c.spec_ngram_simple_size_n;
  out.SpecNgramSimpleSizeM = c.spec_ngram_simple_size_m;
  out.SpecNgramSimpleMinHits = c.spec_ngram_simple_min_hits;
  out.SpecNgramMapKSizeN = c.spec_ngram_map_k_size_n;
  out.SpecNgramMapKSizeM = c.spec_ngram_map_k_size_m;
  out.SpecNgramMapKMinHits = c.spec_ngram_map_k_min_hits;
  out.SpecNgramMapK4VSizeN = c.spec_ngram_map_k4v_size_n;
  out.SpecNgramMapK4VSizeM = c.spec_ngram_map_k4v_size_m;
  out.SpecNgramMapK4VMinHits = c.spec_ngram_map_k4v_min_hits;
  out.LookupCacheStatic = c.lookup_cache_static;
  out.LookupCacheDynamic = c.lookup_cache_dynamic;
  out.SpecDraftModel = c.spec_draft_model;
  out.ExposeServer = c.expose_server;
  out.SwaFull = c.swa_full;
  out.CtxCheckpoints = c.ctx_checkpoints;
  out.CheckpointMinStep = c.checkpoint_min_step;
  out.Tools = c.tools;
  out.PrefillAssistant = c.prefill_assistant;
  out.SlotPromptSimilarity = c.slot_prompt_similarity;
  out.SkipChatParsing = c.skip_chat_parsing;
  out.APIPrefix = c.api_prefix;
  out.SimpleIO = c.simple_io;
  out.SlotSavePath = c.slot_save_path;
  out.SlotSaveEnabled = c.slot_save_enabled;
  out.SpecDraftNgl = c.spec_draft_ngl;
  out.SpecDraftDevice = c.spec_draft_device;
  out.Agent = c.agent;
  out.UIMcpProxy = c.ui_mcp_proxy;
  out.LoraPaths = c.lora_paths;
}

}  // namespace

ServerConfig BuildServerConfig(const ServerConfigSources& sources) {
  const system::SmartParams& computed = sources.computed;
  // Shows the computed values, not the final ones: with 20 layers computed and 33 configured, the
  // log says 20 and the engine is given 33.
  log::info("[smart-params] params",
            {{"models_dir", (sources.app_dir / "models").string()}, {"gpu_layers", computed.GPULayers},
             {"threads", computed.Threads}, {"flash", computed.FlashAttn},
             {"cache_k", computed.CacheTypeK}, {"cache_v", computed.CacheTypeV},
             {"mlock", computed.Mlock}, {"mmproj_offload", computed.MmprojOffload}});
  ServerConfig out;
  out.ModelsDir = (sources.app_dir / "models").string();
  out.MmprojOffload = computed.MmprojOffload;
  out.ServerPath = sources.server_path.string();
  out.ModelsPreset = existing_preset(sources.app_dir);
  // Both keys travel in the record but are not in the log entry above, and BuildServerArgs writes
  // neither of them.
  out.APIKey = sources.api_key;
  out.RunKey = sources.run_key;
  copy_plain_settings(out, sources.config);
  // Must follow copy_plain_settings, which sets the switch tested here and would overwrite the
  // resolved folder with the configured text. With saving off, no folder is created.
  if (out.SlotSaveEnabled) out.SlotSavePath = slot_folder(sources.config.slot_save_path, sources.app_dir);
  fill_engine_sizes(out, sources.config, computed);
  fill_speculative(out, sources.config, computed);
  return out;
}

}  // namespace quenlo::engine
