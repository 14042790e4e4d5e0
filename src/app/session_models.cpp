// The model catalogue as the session keeps it: the router preset file the engine learns its
// models from, the stored presets, the picker's list with the engine's statuses, and the
// deletion of a model's files.
#include <algorithm>

#include <fmt/format.h>

#include "app/engine_session.h"
#include "common/file_io.h"
#include "common/log.h"
#include "host/app_dir.h"
#include "models/auxiliary_models.h"
#include "models/model_sources.h"
#include "models/preset_file.h"
#include "system/gguf.h"
#include "system/smart_params.h"

namespace quenlo::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPresetFileName = "router-preset.ini";
constexpr auto kDeleteDeadline = std::chrono::seconds(30);

// A model's files: its own, and its projector unless another model uses it too.
std::vector<fs::path> modelFiles(const std::vector<models::ModelPreset>& presets, const models::ModelPreset& model) {
  std::vector<fs::path> files{model.ModelPath};
  const bool shared = std::ranges::count(presets, model.MmprojPath, &models::ModelPreset::MmprojPath) > 1;
  if (!model.MmprojPath.empty() && !shared) files.emplace_back(model.MmprojPath);
  return files;
}

Status removeFiles(const std::vector<fs::path>& files) {
  for (const auto& file : files) {
    std::error_code error;
    fs::remove(file, error);
    if (error) return failf("删除模型文件失败: {}: {}", file.string(), error.message());
  }
  return {};
}

// Models found in the user's other folders belong to the programs that downloaded them.
std::string outsideAppFolderText(const models::ModelPreset& model) {
  return fmt::format("该模型位于应用目录之外（{}），Quenlo 不会删除它；如需删除请在文件管理器中操作。", model.ModelPath);
}

std::vector<std::string> modalitiesOf(const models::ModelPreset& preset) {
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
std::vector<models::ModelPreset> withReranker(std::vector<models::ModelPreset> presets, const fs::path& appDir,
                                           const std::string& rerankerPath) {
  if (rerankerPath.empty()) return presets;
  const fs::path file = host::resolve_path(appDir, rerankerPath);
  const std::string id = models::RerankerModelID(rerankerPath);
  if (auto listed = std::ranges::find(presets, id, &models::ModelPreset::Name); listed != presets.end()) {
    listed->Reranking = true;
    return presets;
  }
  std::error_code error;
  if (!fs::is_regular_file(file, error)) {
    log::warn("[preset] reranker model not found, no reranking section written", {{"path", file.string()}});
    return presets;
  }
  models::ModelPreset ranker;
  ranker.Name = id;
  ranker.ModelPath = file.string();
  ranker.Reranking = true;
  presets.push_back(std::move(ranker));
  return presets;
}

Status writePresetFile(const fs::path& appDir, const std::vector<models::ModelPreset>& presets,
                       const std::map<std::string, std::string>& globals, const std::string& rerankerPath) {
  const std::string text = models::GeneratePreset(withReranker(presets, appDir, rerankerPath), globals);
  if (auto written = models::WritePresetFile(appDir / kPresetFileName, text); !written) {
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

}  // namespace

Status EngineSession::generatePresetFile(const std::string& runningDefault) {
  const auto held = config();
  const std::vector<fs::path> extraFolders(held->model_dirs.begin(), held->model_dirs.end());
  models::Catalogue catalogue = models::ScanCatalogue(options_.appDir, extraFolders);
  for (const std::string& note : catalogue.notes) log::warn("[preset] model folder", {{"note", note}});
  if (catalogue.presets.empty()) log::warn("[preset] no models found", {{"models_dir", (options_.appDir / "models").string()}});

  std::vector<models::ModelPreset> presets = std::move(catalogue.presets);
  models::SetDefaultAlias(presets, held->model_path, runningDefault);
  std::map<std::string, std::string> relPaths;
  for (auto& preset : presets) {
    relPaths[preset.Name] = preset.ModelPath;
    preset.ModelPath = host::resolve_path(options_.appDir, preset.ModelPath).string();
    if (preset.MmprojPath.empty()) continue;
    preset.MmprojPath = host::resolve_path(options_.appDir, preset.MmprojPath).string();
    log::info("[preset] mmproj detected",
              {{"model", preset.Name}, {"mmproj", preset.MmprojPath}, {"modalities", modalitiesOf(preset)}});
  }
  {
    std::lock_guard lock(mu_);
    shared_.presets = presets;
    shared_.relativePaths = std::move(relPaths);
    shared_.catalogueNotes = std::move(catalogue.notes);
  }

  // An empty list is written too: the engine starts without models and re-reads the file once
  // the user adds a folder.
  if (auto written = writePresetFile(options_.appDir, presets, presetGlobals(presets, true), held->reranker_model_path);
      !written) {
    return written;
  }
  log::info("[preset] generated preset file",
            {{"path", (options_.appDir / kPresetFileName).string()}, {"count", presets.size()}});
  return {};
}

EngineSession::PresetState EngineSession::presetState() const {
  std::lock_guard lock(mu_);
  return {shared_.presets, shared_.relativePaths, readFile(options_.appDir / kPresetFileName)};
}

std::string EngineSession::runningDefault(const llm::Client& engineClient) const {
  auto listed = engineClient.GetModelsList(ctx_);
  if (!listed) return {};
  for (const auto& model : *listed) {
    const bool holdsDefault = std::ranges::find(model.aliases, "default") != model.aliases.end();
    if (holdsDefault && model.status != "unloaded") return model.id;
  }
  return {};
}

Status EngineSession::reloadPresetFile(const llm::Client& engineClient, const PresetState& before) {
  auto reloaded = engineClient.ReloadModels(ctx_);
  if (reloaded) return {};
  log::error("[reload] the engine refused the new model list; the previous list is restored",
             {log::err(reloaded.error())});
  {
    std::lock_guard lock(mu_);
    shared_.presets = before.presets;
    shared_.relativePaths = before.relativePaths;
  }
  if (before.fileText) {
    auto restored = models::WritePresetFile(options_.appDir / kPresetFileName, *before.fileText);
    if (restored) restored = engineClient.ReloadModels(ctx_);
    if (!restored) log::error("[reload] restoring the previous model list failed", {log::err(restored.error())});
  }
  return reloaded;
}

bool EngineSession::regeneratePresetWithoutMmproj(const std::string& modelName) {
  const std::string rerankerPath = config()->reranker_model_path;
  std::vector<models::ModelPreset> presets;
  {
    std::lock_guard lock(mu_);
    auto preset = std::ranges::find(shared_.presets, modelName, &models::ModelPreset::Name);
    if (preset == shared_.presets.end() || preset->MmprojPath.empty()) return false;
    log::info("[preset] removing mmproj from preset due to loading failure, will retry in text-only mode",
              {{"model", modelName}, {"mmproj", preset->MmprojPath}});
    preset->MmprojPath.clear();
    preset->MmprojVision = preset->MmprojAudio = preset->MmprojVideo = false;
    presets = shared_.presets;
  }
  if (auto written = writePresetFile(options_.appDir, presets, presetGlobals(presets, false), rerankerPath); !written) {
    log::error("[preset] failed to write preset file without mmproj", {log::err(written.error())});
    return false;
  }
  log::info("[preset] regenerated preset file without mmproj", {{"path", (options_.appDir / kPresetFileName).string()}});
  return true;
}

// The "[*]" section: the context computed for the default model (the first one when none is
// marked), and with `full` the projector offload and mean pooling the embeddings need. Nothing
// before start-up has detected the hardware.
std::map<std::string, std::string> EngineSession::presetGlobals(const std::vector<models::ModelPreset>& presets,
                                                                bool full) const {
  const auto detected = hardware();
  if (!detected || presets.empty()) return {};
  auto marked = std::ranges::find(presets, "default", &models::ModelPreset::Alias);
  const models::ModelPreset& chosen = marked != presets.end() ? *marked : presets.front();
  const int contextSize = system::CalculateSmartParams(*detected, chosen.ModelPath).ContextSize;
  std::map<std::string, std::string> globals{{"ctx-size", std::to_string(contextSize)}};
  if (full) {
    globals["mmproj-offload"] = "1";
    globals["pooling"] = "mean";
    log::info("[preset] global defaults", {{"ctx-size", contextSize}});
  }
  return globals;
}

Result<std::vector<ModelOption>> EngineSession::availableModels() {
  const auto listed = presets();
  std::map<std::string, std::string> statuses;
  if (auto engineClient = client(); engineClient && modelReady()) statuses = listedStatuses(ctx_, *engineClient);

  std::vector<ModelOption> options;
  options.reserve(listed.size());
  for (const auto& preset : listed) {
    const std::string* status = findModelMatch(statuses, preset.Name);
    options.push_back({.name = preset.Name,
                       .model_path = preset.ModelPath,
                       .file_name = fs::path(preset.ModelPath).filename().string(),
                       .is_default = preset.Alias == "default",
                       .is_loaded = status != nullptr && *status == "loaded",
                       .mmproj_vision = preset.MmprojVision,
                       .mmproj_audio = preset.MmprojAudio,
                       .mmproj_video = preset.MmprojVideo,
                       .status = status ? *status : "",
                       .source = preset.SourceLabel,
                       .source_dir = preset.SourceFolder.empty() ? (options_.appDir / "models").string()
                                                                 : preset.SourceFolder});
  }
  return options;
}

// The engine deletes only models it downloaded itself and calls the files of the models folder
// "not removable": they are removed here once no instance runs from them, and the engine then
// re-reads a preset file without them. Deleting the current model holds the claim from its
// unload until the switch to the default model has ended.
Status EngineSession::deleteModel(const std::string& name) {
  if (auto local = requireLocalEngine("删除模型文件"); !local) return local;
  if (auto preset = findPreset(name); preset && !preset->SourceFolder.empty()) return fail(outsideAppFolderText(*preset));
  auto engineClient = client();
  if (!engineClient) return fail(std::string(kNoClient));
  const bool deletingCurrent = name == currentModel();
  std::optional<LoadClaim> claimed = deletingCurrent ? claim(Claimant::userSwitch, name) : std::nullopt;
  if (deletingCurrent && !claimed) return fail(std::string(kSwitchBusy));
  std::vector<fs::path> files;
  {
    std::lock_guard lock(mu_);
    auto model = std::ranges::find(shared_.presets, name, &models::ModelPreset::Name);
    if (model == shared_.presets.end()) return failf("模型不存在: {}", name);
    files = modelFiles(shared_.presets, *model);
  }
  const Context ctx = ctx_.with_timeout(kDeleteDeadline);
  if (auto unloaded = engineClient->UnloadModel(ctx, name); !unloaded && !unloaded.error().is(llm::kModelNotRunning)) {
    return wrap(unloaded.error(), "卸载模型失败");
  }
  if (auto removed = removeFiles(files); !removed) return removed;
  log::info("[app] DeleteModel: model files removed", {{"model", name}, {"files", files.size()}});
  const PresetState before = presetState();
  if (auto regenerated = generatePresetFile(runningDefault(*engineClient)); !regenerated) {
    return wrap(regenerated.error(), "更新模型预设失败");
  }
  if (auto reloaded = reloadPresetFile(*engineClient, before); !reloaded) return reloaded;
  if (claimed) switchAwayFromDeletedModel(std::move(*claimed));
  return {};
}

// The page tells the user that deleting the current model switches to the default one.
void EngineSession::switchAwayFromDeletedModel(LoadClaim claim) {
  changeModel([](ModelState& model) { model.ready = false; });
  setCurrentModel("");
  const auto listed = presets();
  auto marked = std::ranges::find(listed, "default", &models::ModelPreset::Alias);
  if (marked == listed.end()) return;
  const std::string next = marked->Name;
  changeModel([&](ModelState& model) { model.switchingTo = next; });
  // The claim moves into the task and ends with it, not with the task's last copy.
  tasks_.launch("switch to the default model", [this, held = std::make_shared<LoadClaim>(std::move(claim)), next] {
    LoadClaim claim = std::move(*held);
    switchModel(claim, next);
  });
}

}  // namespace quenlo::app
