// The model catalogue as the application keeps it: the router preset file the engine learns its
// models from, the stored presets, the picker's list with the engine's statuses, and the
// parameter report of the settings page.
#include <algorithm>

#include "app/app.h"
#include "common/file_io.h"
#include "common/log.h"
#include "host/app_dir.h"
#include "llm/auxiliary_models.h"
#include "llm/model_catalogue.h"
#include "llm/preset.h"
#include "system/gguf.h"
#include "system/smart_params.h"

namespace quenlo::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPresetFileName = "router-preset.ini";

std::vector<std::string> modalitiesOf(const llm::ModelPreset& preset) {
  std::vector<std::string> modalities;
  if (preset.MmprojVision) modalities.emplace_back("vision");
  if (preset.MmprojAudio) modalities.emplace_back("audio");
  if (preset.MmprojVideo) modalities.emplace_back("video");
  return modalities;
}

// The presets as the file holds them: the catalogue plus the reranker. The chat engine sends
// rerank requests to the id derived from the reranker's file name, and the engine reranks only
// in an instance started for it. A reranker inside the models folder is already a catalogue
// entry under that id and is only marked; one elsewhere gets a section of its own.
std::vector<llm::ModelPreset> withReranker(std::vector<llm::ModelPreset> presets, const fs::path& appDir,
                                           const std::string& rerankerPath) {
  if (rerankerPath.empty()) return presets;
  const fs::path file = host::resolve_path(appDir, rerankerPath);
  const std::string id = llm::RerankerModelID(rerankerPath);
  if (auto listed = std::ranges::find(presets, id, &llm::ModelPreset::Name); listed != presets.end()) {
    listed->Reranking = true;
    return presets;
  }
  std::error_code error;
  if (!fs::is_regular_file(file, error)) {
    log::warn("[preset] reranker model not found, no reranking section written", {{"path", file.string()}});
    return presets;
  }
  llm::ModelPreset ranker;
  ranker.Name = id;
  ranker.ModelPath = file.string();
  ranker.Reranking = true;
  presets.push_back(std::move(ranker));
  return presets;
}

Status writePresetFile(const fs::path& appDir, const std::vector<llm::ModelPreset>& presets,
                       const std::map<std::string, std::string>& globals, const std::string& rerankerPath) {
  const std::string text = llm::GeneratePreset(withReranker(presets, appDir, rerankerPath), globals);
  if (auto written = llm::WritePresetFile(appDir / kPresetFileName, text); !written) {
    return wrap(written.error(), "write preset file");
  }
  return {};
}

// The status of the router's entry for a preset: its own id, or else the first id that matches
// it loosely. nullptr when the router does not list it.
const std::string* findModelMatch(const std::map<std::string, std::string>& statuses, const std::string& name) {
  if (auto exact = statuses.find(name); exact != statuses.end()) return &exact->second;
  for (const auto& [id, status] : statuses) {
    if (llm::FuzzyMatchModelID(id, name)) return &status;
  }
  return nullptr;
}

std::map<std::string, std::string> listedStatuses(const Context& ctx, const llm::Client& engineClient) {
  std::map<std::string, std::string> statuses;
  auto listed = engineClient.GetModelsList(ctx);
  if (!listed) {
    log::warn("[app] GetAvailableModels: model list request failed", {log::err(listed.error())});
    return statuses;
  }
  for (const auto& model : *listed) statuses.emplace(model.id, model.status);
  return statuses;
}

nlohmann::ordered_json hardwareReport(const system::HardwareInfo& hw) {
  return {{"cpu_cores", hw.CPUCores}, {"has_gpu", hw.HasGPU}, {"gpu_name", hw.GPUName}, {"gpu_vram_mb", hw.GPUVRAMMB}};
}

nlohmann::ordered_json modelReport(const system::GGUFMetadata& meta) {
  return {{"architecture", meta.Architecture},
          {"block_count", meta.BlockCount},
          {"embedding_length", meta.EmbeddingLength},
          {"context_length", meta.ContextLength},
          {"file_size_mb", meta.FileSize / (1024 * 1024)},
          {"expert_count", meta.ExpertCount},
          {"expert_used", meta.ExpertUsed},
          {"has_mtp", meta.HasMTP},
          {"has_reasoning", meta.HasReasoning},
          {"n_params", meta.NParams},
          {"size_label", meta.SizeLabel}};
}

nlohmann::ordered_json paramsReport(const system::SmartParams& p) {
  return {{"gpu_layers", p.GPULayers},         {"threads", p.Threads},
          {"batch_size", p.BatchSize},         {"ubatch_size", p.UBatchSize},
          {"flash_attn", p.FlashAttn},         {"cache_type_k", p.CacheTypeK},
          {"cache_type_v", p.CacheTypeV},      {"mlock", p.Mlock},
          {"mmproj_offload", p.MmprojOffload}, {"context_size", p.ContextSize},
          {"spec_type", p.SpecType},           {"spec_draft_n_max", p.SpecDraftNMax},
          {"spec_draft_n_min", p.SpecDraftNMin}, {"ngram_mod_n_min", p.NgramModNMin},
          {"ngram_mod_n_max", p.NgramModNMax}, {"ngram_mod_n_match", p.NgramModNMatch}};
}

// Which computed values the configuration replaces.
nlohmann::ordered_json overridesReport(const config::Config& c) {
  return {{"gpu_layers", c.gpu_layers > 0},         {"flash_attn", c.flash_attn.has_value()},
          {"mlock", c.mlock.has_value()},           {"threads", c.threads > 0},
          {"batch_size", c.batch_size > 0},         {"context_size", c.context_size != 0},
          {"cache_type_k", !c.cache_type_k.empty()}, {"cache_type_v", !c.cache_type_v.empty()},
          {"spec_type", !c.spec_type.empty()}};
}

}  // namespace

Status App::generatePresetFile(const std::string& runningDefault) {
  const fs::path modelsDir = appDir_ / "models";
  auto scanned = llm::ScanModelsDir(modelsDir);
  if (!scanned) return wrap(scanned.error(), "scan models dir");
  if (scanned->empty()) return failf("no models found in {}", modelsDir.string());

  const config::Config config = GetConfig();
  std::vector<llm::ModelPreset> presets = std::move(*scanned);
  llm::SetDefaultAlias(presets, config.model_path, runningDefault);
  std::map<std::string, std::string> relPaths;
  for (auto& preset : presets) {
    relPaths[preset.Name] = preset.ModelPath;
    preset.ModelPath = host::resolve_path(appDir_, preset.ModelPath).string();
    if (preset.MmprojPath.empty()) continue;
    preset.MmprojPath = host::resolve_path(appDir_, preset.MmprojPath).string();
    log::info("[preset] mmproj detected",
              {{"model", preset.Name}, {"mmproj", preset.MmprojPath}, {"modalities", modalitiesOf(preset)}});
  }
  {
    std::unique_lock lock(presetsMu_);
    presets_ = presets;
    presetRelPaths_ = std::move(relPaths);
  }

  if (auto written = writePresetFile(appDir_, presets, presetGlobals(presets, true), config.reranker_model_path);
      !written) {
    return written;
  }
  log::info("[preset] generated preset file",
            {{"path", (appDir_ / kPresetFileName).string()}, {"count", presets.size()}});
  return {};
}

App::PresetState App::presetState() const {
  std::shared_lock lock(presetsMu_);
  return {presets_, presetRelPaths_, readFile(appDir_ / kPresetFileName)};
}

std::string App::runningDefault(const llm::Client& engineClient) const {
  auto listed = engineClient.GetModelsList(appCtx_);
  if (!listed) return {};
  for (const auto& model : *listed) {
    const bool holdsDefault = std::ranges::find(model.aliases, "default") != model.aliases.end();
    if (holdsDefault && model.status != "unloaded") return model.id;
  }
  return {};
}

Status App::reloadPresetFile(const llm::Client& engineClient, const PresetState& before) {
  auto reloaded = engineClient.ReloadModels(appCtx_);
  if (reloaded) return {};
  log::error("[reload] the engine refused the new model list; the previous list is restored",
             {log::err(reloaded.error())});
  {
    std::unique_lock lock(presetsMu_);
    presets_ = before.presets;
    presetRelPaths_ = before.relPaths;
  }
  if (before.fileText) {
    auto restored = llm::WritePresetFile(appDir_ / kPresetFileName, *before.fileText);
    if (restored) restored = engineClient.ReloadModels(appCtx_);
    if (!restored) log::error("[reload] restoring the previous model list failed", {log::err(restored.error())});
  }
  return reloaded;
}

bool App::regeneratePresetWithoutMmproj(const std::string& modelName) {
  const std::string rerankerPath = GetConfig().reranker_model_path;
  std::unique_lock lock(presetsMu_);
  auto preset = std::ranges::find(presets_, modelName, &llm::ModelPreset::Name);
  if (preset == presets_.end() || preset->MmprojPath.empty()) return false;
  log::info("[preset] removing mmproj from preset due to loading failure, will retry in text-only mode",
            {{"model", modelName}, {"mmproj", preset->MmprojPath}});
  preset->MmprojPath.clear();
  preset->MmprojVision = preset->MmprojAudio = preset->MmprojVideo = false;

  if (auto written = writePresetFile(appDir_, presets_, presetGlobals(presets_, false), rerankerPath); !written) {
    log::error("[preset] failed to write preset file without mmproj", {log::err(written.error())});
    return false;
  }
  log::info("[preset] regenerated preset file without mmproj", {{"path", (appDir_ / kPresetFileName).string()}});
  return true;
}

// The "[*]" section: the context computed for the default model (the first one when none is
// marked), and with `full` the projector offload and mean pooling the embeddings need. Nothing
// before start-up has detected the hardware.
std::map<std::string, std::string> App::presetGlobals(const std::vector<llm::ModelPreset>& presets, bool full) {
  if (!hwDetected_ || presets.empty()) return {};
  auto marked = std::ranges::find(presets, "default", &llm::ModelPreset::Alias);
  const llm::ModelPreset& chosen = marked != presets.end() ? *marked : presets.front();
  const int contextSize = system::CalculateSmartParams(hwInfo_, chosen.ModelPath).ContextSize;
  std::map<std::string, std::string> globals{{"ctx-size", std::to_string(contextSize)}};
  if (full) {
    globals["mmproj-offload"] = "1";
    globals["pooling"] = "mean";
    log::info("[preset] global defaults", {{"ctx-size", contextSize}});
  }
  return globals;
}

Result<std::vector<ModelOption>> App::GetAvailableModels() {
  std::vector<llm::ModelPreset> presets;
  {
    std::shared_lock lock(presetsMu_);
    presets = presets_;
  }
  std::map<std::string, std::string> statuses;
  if (auto engineClient = client(); engineClient && serverReady_) statuses = listedStatuses(appCtx_, *engineClient);

  std::vector<ModelOption> options;
  options.reserve(presets.size());
  for (const auto& preset : presets) {
    const std::string* status = findModelMatch(statuses, preset.Name);
    options.push_back({.name = preset.Name,
                       .model_path = preset.ModelPath,
                       .file_name = fs::path(preset.ModelPath).filename().string(),
                       .is_default = preset.Alias == "default",
                       .is_loaded = status != nullptr && *status == "loaded",
                       .mmproj_vision = preset.MmprojVision,
                       .mmproj_audio = preset.MmprojAudio,
                       .mmproj_video = preset.MmprojVideo,
                       .status = status ? *status : ""});
  }
  return options;
}

SmartParamsInfo App::GetSmartParams() {
  const config::Config config = GetConfig();
  const fs::path modelPath = host::resolve_path(appDir_, config.model_path);
  SmartParamsInfo info;
  info.hardware = hardwareReport(hwInfo_);
  if (auto meta = system::ParseGGUFMetadataCached(modelPath)) info.model = modelReport(*meta);
  info.params = paramsReport(system::CalculateSmartParams(hwInfo_, modelPath));
  info.overrides = overridesReport(config);
  return info;
}

}  // namespace quenlo::app
