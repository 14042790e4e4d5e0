// The whole model catalogue: the application's own models folder first, then every extra folder
// the user added, each scanned by its kind. Models are used where they lie: the presets of an
// extra folder name absolute paths, and a file reached from two folders is listed once.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "models/model_discovery.h"
#include "models/model_preset.h"

namespace quenlo::models {

inline constexpr std::string_view kAppModelsLabel = "应用模型目录";

struct Catalogue {
  std::vector<ModelPreset> presets;  // unique names; the app folder's paths stay "models/…"
  std::vector<std::string> notes;    // per folder, what could not be read
};

Catalogue ScanCatalogue(const std::filesystem::path& appDir, const std::vector<std::filesystem::path>& extraFolders,
                        const ScanLimits& limits = {});

}  // namespace quenlo::models
