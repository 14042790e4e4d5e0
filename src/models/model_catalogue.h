// Finding the models under the models folder: every GGUF model file (directly in the folder, or
// else one level of sub-folders), the multimodal projector ("mmproj-*.gguf") that goes with
// each, and the display name that doubles as the model id.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "models/model_preset.h"

namespace quenlo::models {

// The file in a sub-folder that names the hub repository and commit its models were downloaded
// from: such a folder is the program's own, and its models are always listed.
inline constexpr char kHubFolderMarker[] = ".hub-source.json";

// The models directly in `models_dir`, sorted by file name, and those of the sub-folders the
// hub's downloads made; when there are none directly in it, the models of every sub-folder, all
// sorted by name. Paths come back relative to the application folder
// ("models/…"). Only Name, ModelPath, MmprojPath and the projector flags are filled.
Result<std::vector<ModelPreset>> ScanModelsDir(const std::filesystem::path& models_dir);

// The model id for a file name: without ".gguf", a quantisation suffix ("-Q4_K_M", "-IQ4_XS",
// "-BF16", …) or a single-letter "U" part, with "_" as "-" and no doubled or outer "-".
std::string DeriveModelName(std::string_view file_name);

}  // namespace quenlo::models
