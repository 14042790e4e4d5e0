/*
 * Builds one list of presets from the application's models folder and the extra folders. Each
 * scan's results pass through a single add step, which drops files already listed and then settles
 * the name. Because both sets live as long as the builder, the order of the folders decides which
 * copy of a file stays and which model keeps its plain name.
 */
#include "models/model_sources.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/file_io.h"
#include "models/model_catalogue.h"

namespace quenlo::models {
namespace {

namespace fs = std::filesystem;

ModelPreset presetOf(const FoundModel& model, const std::string& label, const fs::path& folder) {
  ModelPreset preset;
  preset.Name = model.name;
  preset.ModelPath = model.model.string();
  // Without a projector the path stays empty and the capability flags keep their false defaults.
  if (!model.projector.empty()) {
    preset.MmprojPath = model.projector.string();
    preset.MmprojVision = model.projectorCaps.vision;
    preset.MmprojAudio = model.projectorCaps.audio;
    preset.MmprojVideo = model.projectorCaps.video;
  }
  preset.SourceFolder = folder.string();
  preset.SourceLabel = label;
  return preset;
}

class CatalogueBuilder {
 public:
  explicit CatalogueBuilder(const fs::path& appDir) : appDir_(appDir) {}

  // A fresh application folder has no models folder yet: nothing to report.
  void addAppFolder() {
    std::error_code error;
    if (!fs::exists(appDir_ / "models", error)) return;
    auto scanned = ScanModelsDir(appDir_ / "models");
    if (!scanned) {
      catalogue_.notes.push_back(fmt::format("{}: {}", kAppModelsLabel, scanned.error().message()));
      return;
    }
    for (auto& preset : *scanned) {
      preset.SourceLabel = kAppModelsLabel;
      // ModelPath is relative to the application folder, so the full path is built here for
      // comparing files, before the preset is moved away.
      const fs::path file = appDir_ / preset.ModelPath;
      add(std::move(preset), file);
    }
  }

  void addFolder(const fs::path& folder, const ScanLimits& limits) {
    const FolderScan scan = ScanModelFolder(folder, limits);
    const std::string label = fmt::format("{} · {}", ModelFolderLabel(scan.kind), scan.folder.string());
    for (const std::string& note : scan.notes) catalogue_.notes.push_back(fmt::format("{}: {}", label, note));
    for (const FoundModel& model : scan.models) add(presetOf(model, label, scan.folder), model.model);
  }

  Catalogue take() { return std::move(catalogue_); }

 private:
  void add(ModelPreset preset, const fs::path& file) {
    // The resolved path is the key, so a link and its target count as one file. This check comes
    // before naming, so a dropped duplicate does not use up a name.
    if (!files_.insert(resolvedPath(file).string()).second) return;
    preset.Name = FreeModelName(names_, preset.Name);
    // Recorded at once, so that the next model's name is chosen against it.
    names_.insert(preset.Name);
    catalogue_.presets.push_back(std::move(preset));
  }

  fs::path appDir_;
  Catalogue catalogue_;
  std::set<std::string> names_;
  std::set<std::string> files_;
};

}  // namespace

Catalogue ScanCatalogue(const fs::path& appDir, const std::vector<fs::path>& extraFolders, const ScanLimits& limits) {
  CatalogueBuilder builder(appDir);
  builder.addAppFolder();
  // A relative extra folder is taken from the application folder, not from the working folder.
  for (const fs::path& folder : extraFolders) builder.addFolder(folder.is_absolute() ? folder : appDir / folder, limits);
  return builder.take();
}

}  // namespace quenlo::models
