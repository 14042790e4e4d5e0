// The models as the page handles them: the engine's re-reading of the preset file (and its
// undoing when refused), the picker's list with the engine's statuses, and the deletion of a
// model's files.
#include <algorithm>

#include <fmt/format.h>

#include "app/engine_session.h"
#include "common/log.h"

namespace quenlo::app {
namespace {

namespace fs = std::filesystem;

constexpr auto kDeleteDeadline = std::chrono::seconds(30);

// A model file is the program's to delete only where it really lies inside the models folder:
// a folder linked in from elsewhere holds another program's files. The file itself may be a
// link; removing the link leaves what it points to.
Status checkInsideModelsFolder(const std::vector<fs::path>& files, const fs::path& modelsDir) {
  std::error_code error;
  const fs::path realModels = fs::canonical(modelsDir, error);
  if (error) return failf("删除模型文件失败: {}: {}", modelsDir.string(), error.message());
  for (const auto& file : files) {
    const fs::path realFolder = fs::canonical(file.parent_path(), error);
    const auto [end, rest] = std::ranges::mismatch(realModels, realFolder);
    if (error || end != realModels.end()) {
      return failf("该模型文件实际位于应用的 models 目录之外（{}），Quenlo 不会删除它；如需删除请在文件管理器中操作。",
                   error ? file.string() : (realFolder / file.filename()).string());
    }
  }
  return {};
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
  return catalogue_.generate(*config(), hardware(), runningDefault);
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

Status EngineSession::reloadPresetFile(const llm::Client& engineClient, const PresetCatalogue::Snapshot& before) {
  auto reloaded = engineClient.ReloadModels(ctx_);
  if (reloaded) return {};
  log::error("[reload] the engine refused the new model list; the previous list is restored",
             {log::err(reloaded.error())});
  auto restored = catalogue_.restore(before);
  if (restored) restored = engineClient.ReloadModels(ctx_);
  if (!restored) log::error("[reload] restoring the previous model list failed", {log::err(restored.error())});
  return reloaded;
}

bool EngineSession::regeneratePresetWithoutMmproj(const std::string& modelName) {
  return catalogue_.dropProjector(modelName, *config(), hardware());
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
  if (auto preset = catalogue_.find(name); preset && !preset->SourceFolder.empty()) {
    return fail(outsideAppFolderText(*preset));
  }
  auto engineClient = client();
  if (!engineClient) return fail(std::string(kNoClient));
  const bool deletingCurrent = name == currentModel();
  std::optional<LoadClaim> claimed = deletingCurrent ? claim(Claimant::userSwitch, name) : std::nullopt;
  if (deletingCurrent && !claimed) return fail(std::string(kSwitchBusy));
  auto files = catalogue_.filesOf(name);
  if (!files) return std::unexpected(files.error());
  if (auto inside = checkInsideModelsFolder(*files, options_.appDir / "models"); !inside) return inside;
  const Context ctx = ctx_.with_timeout(kDeleteDeadline);
  if (auto unloaded = engineClient->UnloadModel(ctx, name); !unloaded && !unloaded.error().is(llm::kModelNotRunning)) {
    return wrap(unloaded.error(), "卸载模型失败");
  }
  if (auto removed = removeFiles(*files); !removed) return removed;
  log::info("[app] DeleteModel: model files removed", {{"model", name}, {"files", files->size()}});
  const PresetCatalogue::Snapshot before = catalogue_.snapshot();
  if (auto regenerated = generatePresetFile(runningDefault(*engineClient)); !regenerated) {
    return wrap(regenerated.error(), "更新模型预设失败");
  }
  if (auto reloaded = reloadPresetFile(*engineClient, before); !reloaded) return reloaded;
  if (claimed) switchAwayFromDeletedModel(std::move(*claimed));
  return {};
}

// The page tells the user that deleting the current model switches to the default one.
void EngineSession::switchAwayFromDeletedModel(LoadClaim claim) {
  setReady(false);
  setCurrentModel("");
  const auto listed = presets();
  auto marked = std::ranges::find(listed, "default", &models::ModelPreset::Alias);
  if (marked == listed.end()) return;
  const std::string next = marked->Name;
  gate_.setSwitchingTo(next);
  // The claim moves into the task and ends with it, not with the task's last copy.
  tasks_.launch("switch to the default model", [this, held = std::make_shared<LoadClaim>(std::move(claim)), next] {
    LoadClaim claim = std::move(*held);
    switchModel(claim, next);
  });
}

}  // namespace quenlo::app
