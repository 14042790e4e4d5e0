// The models the router knows: one per section of the preset file ("preset") and one per GGUF file
// or sub-folder of the models folder ("models_dir"), each listed under its own id, sorted by id.
// A model's settings are the global section, then its own section, then the router's own command
// line, which wins over both (as in the real engine).
#pragma once

#include "engine_options.h"
#include "settings.h"

#include <expected>
#include <string>
#include <vector>

namespace stand_in {

struct ModelDefinition {
  std::string id;
  std::vector<std::string> aliases;
  std::string source;  // "preset" or "models_dir"
  std::string model_path;
  std::string mmproj_path;
  Settings settings;        // engine settings, without alias and without fault keys
  Settings fault_settings;  // "stand-in-…" keys of the preset file, prefix removed
};

std::expected<std::vector<ModelDefinition>, std::string> build_catalogue(const EngineOptions& options);

// The preset text shown in the model list: "[id]", one "key = value" line per setting, the model
// path last.
std::string preset_text(const ModelDefinition& model);

}  // namespace stand_in
