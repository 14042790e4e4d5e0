/*
 * Builds the engine's preset file from the scanned model folders and keeps the same list in memory
 * for lookups by name. generate scans, resolves the paths, swaps the new list in under mu_ and
 * then writes the file from its own copy; dropProjector edits the held entry and writes again. The
 * reranker and the "[*]" values are worked out anew for each write and never enter presets_. For
 * restore to bring back the earlier list and text, snapshot has to run before generate. Readers
 * return copies, so no caller keeps a reference past the lock.
 */
#include "app/preset_catalogue.h"

#include <algorithm>

#include "common/file_io.h"
#include "common/log.h"
#include "host/app_dir.h"
#include "models/auxiliary_models.h"
#include "models/model_sources.h"
#include "models/preset_file.h"
#include "models/split_parts.h"
#include "system/smart_params.h"

namespace quenlo::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPresetFileName = "router-preset.ini";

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
  // The list came by value: marking or appending the reranker here leaves the caller's list, and
  // so presets_, as it was.
  if (rerankerPath.empty()) return presets;
  const fs::path file = host::resolve_path(appDir, rerankerPath);
  const std::string id = models::RerankerModelID(rerankerPath);
  // The id is compared before the file is looked for, so a listed reranker is marked without a
  // check on disk, and no second section with the same name is added.
  if (auto listed = std::ranges::find(presets, id, &models::ModelPreset::Name); listed != presets.end()) {
    listed->Reranking = true;
    return presets;
  }
  std::error_code error;
  // The error_code overload reports a failed lookup as false instead of throwing; a missing file,
  // a folder and an unreadable path all end in the warning, and the other models are still
  // written.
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

// The "[*]" section: the context computed for the default model (the first one when none is
// marked), and with `full` the projector offload and mean pooling the embeddings need. Nothing
// before start-up has detected the hardware.
std::map<std::string, std::string> presetGlobals(const std::vector<models::ModelPreset>& presets,
                                                 const std::optional<system::HardwareInfo>& hardware, bool full) {
  if (!hardware || presets.empty()) return {};
  // With models A and B where B carries the alias, B's file sets the context; with no alias set,
  // A's does, being first. The callers pass the list without the reranker section, so an added
  // reranker is never chosen here.
  auto marked = std::ranges::find(presets, "default", &models::ModelPreset::Alias);
  const models::ModelPreset& chosen = marked != presets.end() ? *marked : presets.front();
  const int contextSize = system::CalculateSmartParams(*hardware, chosen.ModelPath).ContextSize;
  std::map<std::string, std::string> globals{{"ctx-size", std::to_string(contextSize)}};
  if (full) {
    globals["mmproj-offload"] = "1";
    globals["pooling"] = "mean";
    log::info("[preset] global defaults", {{"ctx-size", contextSize}});
  }
  return globals;
}

}  // namespace

PresetCatalogue::PresetCatalogue(fs::path appDir) : appDir_(std::move(appDir)) {}

fs::path PresetCatalogue::file() const { return appDir_ / kPresetFileName; }

Status PresetCatalogue::generate(const config::Config& config, const std::optional<system::HardwareInfo>& hardware,
                                 const std::string& runningDefault) {
  const std::vector<fs::path> extraFolders(config.model_dirs.begin(), config.model_dirs.end());
  models::Catalogue catalogue = models::ScanCatalogue(appDir_, extraFolders);
  for (const std::string& note : catalogue.notes) log::warn("[preset] model folder", {{"note", note}});
  if (catalogue.presets.empty()) log::warn("[preset] no models found", {{"models_dir", (appDir_ / "models").string()}});

  std::vector<models::ModelPreset> presets = std::move(catalogue.presets);
  // Runs before the list is stored and before presetGlobals, which looks for the "default" alias.
  models::SetDefaultAlias(presets, config.model_path, runningDefault);
  std::map<std::string, std::string> relPaths;
  for (auto& preset : presets) {
    // The path has to be recorded before the next line overwrites it with the resolved one;
    // relativePath later returns this form.
    relPaths[preset.Name] = preset.ModelPath;
    preset.ModelPath = host::resolve_path(appDir_, preset.ModelPath).string();
    // An empty projector path must stay empty, as dropProjector and filesOf read it as "no
    // projector"; resolving it against the application folder could give it a value.
    if (preset.MmprojPath.empty()) continue;
    preset.MmprojPath = host::resolve_path(appDir_, preset.MmprojPath).string();
    log::info("[preset] mmproj detected",
              {{"model", preset.Name}, {"mmproj", preset.MmprojPath}, {"modalities", modalitiesOf(preset)}});
  }
  {
    // Held only for the swap, so the folder scan before it and the file write after it do not
    // block readers. The list is copied because the text below is still made from the local one,
    // while the other two are moved.
    MutexLock lock(mu_);
    presets_ = presets;
    relativePaths_ = std::move(relPaths);
    notes_ = std::move(catalogue.notes);
  }
  // An empty list is written too: the engine starts without models and re-reads the file once
  // the user adds a folder.
  const std::string text =
      models::GeneratePreset(withReranker(presets, appDir_, config.reranker_model_path), presetGlobals(presets, hardware, true));
  // The lists are already replaced at this point, so a failed write returns an error but leaves
  // the new list in memory.
  if (auto written = models::WritePresetFile(file(), text); !written) return wrap(written.error(), "write preset file");
  log::info("[preset] generated preset file", {{"path", file().string()}, {"count", presets.size()}});
  return {};
}

bool PresetCatalogue::dropProjector(const std::string& model, const config::Config& config,
                                    const std::optional<system::HardwareInfo>& hardware) {
  std::vector<models::ModelPreset> presets;
  {
    MutexLock lock(mu_);
    auto preset = std::ranges::find(presets_, model, &models::ModelPreset::Name);
    // An unknown name gives false as well. Since the path is cleared below, a second call for the
    // same model also gives false until a new list is put in place.
    if (preset == presets_.end() || preset->MmprojPath.empty()) return false;
    log::info("[preset] removing mmproj from preset due to loading failure, will retry in text-only mode",
              {{"model", model}, {"mmproj", preset->MmprojPath}});
    preset->MmprojPath.clear();
    // The modality flags go with the path, so readers of the list no longer see the model as
    // taking images, audio or video.
    preset->MmprojVision = preset->MmprojAudio = preset->MmprojVideo = false;
    // Copied under the lock so that the text can be made and written after it is released.
    presets = presets_;
  }
  const std::string text = models::GeneratePreset(withReranker(presets, appDir_, config.reranker_model_path),
                                                  presetGlobals(presets, hardware, false));
  // The entry in presets_ stays without its projector even when this write fails; false only says
  // that the file was not written.
  if (auto written = models::WritePresetFile(file(), text); !written) {
    log::error("[preset] failed to write preset file without mmproj", {log::err(written.error())});
    return false;
  }
  log::info("[preset] regenerated preset file without mmproj", {{"path", file().string()}});
  return true;
}

void PresetCatalogue::adopt(std::vector<models::ModelPreset> presets, std::map<std::string, std::string> relativePaths) {
  MutexLock lock(mu_);
  presets_ = std::move(presets);
  relativePaths_ = std::move(relativePaths);
}

PresetCatalogue::Snapshot PresetCatalogue::snapshot() const {
  // presets() and relativePaths() each take mu_ themselves, so it must not be held here. A failed
  // read is kept in fileText and only reported if restore is called.
  Snapshot before{.presets = presets(), .relativePaths = relativePaths(), .fileText = readFile(file())};
  return before;
}

Status PresetCatalogue::restore(const Snapshot& before) {
  // The list goes back first, so memory returns to the earlier state even when the old text is
  // missing or its write fails.
  adopt(before.presets, before.relativePaths);
  if (!before.fileText) return fail("the previous preset file could not be read");
  return models::WritePresetFile(file(), *before.fileText);
}

std::vector<models::ModelPreset> PresetCatalogue::presets() const {
  MutexLock lock(mu_);
  return presets_;
}

std::map<std::string, std::string> PresetCatalogue::relativePaths() const {
  MutexLock lock(mu_);
  return relativePaths_;
}

std::optional<models::ModelPreset> PresetCatalogue::find(const std::string& name) const {
  MutexLock lock(mu_);
  auto preset = std::ranges::find(presets_, name, &models::ModelPreset::Name);
  if (preset == presets_.end()) return std::nullopt;
  // Returns a copy, which stays valid after another thread replaces the list.
  return *preset;
}

std::optional<std::string> PresetCatalogue::relativePath(const std::string& name) const {
  MutexLock lock(mu_);
  auto found = relativePaths_.find(name);
  if (found == relativePaths_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> PresetCatalogue::notes() const {
  MutexLock lock(mu_);
  return notes_;
}

bool PresetCatalogue::empty() const {
  MutexLock lock(mu_);
  return presets_.empty();
}

Result<std::vector<fs::path>> PresetCatalogue::filesOf(const std::string& name) const {
  MutexLock lock(mu_);
  auto model = std::ranges::find(presets_, name, &models::ModelPreset::Name);
  if (model == presets_.end()) return failf("模型不存在: {}", name);
  // Every part of a split model goes with it.
  std::vector<fs::path> files = models::all_parts_of(model->ModelPath);
  // Counts the entries with this same projector path, the model itself included: two models
  // sharing one projector give 2, and the file is kept; a single user gives 1, and it is removed.
  // Models without a projector all match on the empty path, hence the separate check for it below.
  const bool shared = std::ranges::count(presets_, model->MmprojPath, &models::ModelPreset::MmprojPath) > 1;
  if (!model->MmprojPath.empty() && !shared) files.emplace_back(model->MmprojPath);
  return files;
}

}  // namespace quenlo::app
