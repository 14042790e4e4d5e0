/*
 * Builds the list of models from two sources, preset sections first and then the models folder,
 * and sends both through make_definition so that settings are layered the same way. Each layer is
 * a copy of the global settings with the model's own values on top, and the router's command line
 * is merged last. Folder models join only under ids not yet taken, and the result is sorted by id
 * at the end.
 */
#include "model_catalogue.h"

#include "preset_file.h"

#include <algorithm>
#include <filesystem>

namespace stand_in {
namespace {

namespace fs = std::filesystem;

// The extension is lowered first, so "Model.GGUF" counts too.
bool is_gguf(const fs::path& path) {
  std::string extension = path.extension().string();
  std::ranges::transform(extension, extension.begin(), ::tolower);
  return extension == ".gguf";
}

bool is_projector(const fs::path& path) { return path.filename().string().starts_with("mmproj"); }

// Directory iteration has no fixed order; sorting makes the "first" file of a folder the same on
// each start. A folder that cannot be opened gives an empty list.
std::vector<fs::path> sorted_entries(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) entries.push_back(entry.path());
  std::ranges::sort(entries);
  return entries;
}

// Empty pieces are dropped and spaces are kept: "a,,b" gives "a" and "b", while "a, b" gives "a"
// and " b".
std::vector<std::string> split_aliases(const std::string& text) {
  std::vector<std::string> aliases;
  size_t start = 0;
  while (start <= text.size()) {
    // When no comma is left, find returns npos; clamping it to the text's size makes the rest the
    // last piece, and start then passes the size and ends the loop.
    size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start) aliases.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return aliases;
}

// Sorts the layered keys into faults, aliases and engine settings, so that neither of the first
// two reaches the argument list or the preset text by way of the layered settings.
ModelDefinition make_definition(std::string id, std::string source, const Settings& layered,
                                const EngineOptions& options) {
  ModelDefinition model{.id = std::move(id), .source = std::move(source)};
  for (const auto& [key, value] : layered.entries()) {
    if (key.starts_with(kFaultKeyPrefix)) {
      model.fault_settings.set(key.substr(kFaultKeyPrefix.size()), value);
    } else if (key == "alias") {
      model.aliases = split_aliases(value);
    } else {
      model.settings.set(key, value);
    }
  }
  model.settings.merge(options.inherited);
  // Both paths are read after the merge, so a value from the command line is the one used.
  model.model_path = model.settings.get("model").value_or("");
  model.mmproj_path = model.settings.get("mmproj").value_or("");
  return model;
}

// A sub-folder is one model: its first GGUF file that is not a projector, with the first projector.
void add_folder_model(const fs::path& folder, Settings layered, const EngineOptions& options,
                      std::vector<ModelDefinition>& models) {
  std::string model_file, projector;
  for (const auto& file : sorted_entries(folder)) {
    if (!is_gguf(file)) continue;
    if (is_projector(file) && projector.empty()) projector = file.string();
    if (!is_projector(file) && model_file.empty()) model_file = file.string();
  }
  // A folder holding nothing but projectors or other files is skipped without an error.
  if (model_file.empty()) return;
  layered.set("model", model_file);
  if (!projector.empty()) layered.set("mmproj", projector);
  models.push_back(make_definition(folder.filename().string(), "models_dir", layered, options));
}

void add_models_dir(const EngineOptions& options, const Settings& global,
                    std::vector<ModelDefinition>& models) {
  for (const auto& entry : sorted_entries(options.models_dir)) {
    if (fs::is_directory(entry)) {
      add_folder_model(entry, global, options, models);
    } else if (is_gguf(entry) && !is_projector(entry)) {
      Settings layered = global;
      layered.set("model", entry.string());
      models.push_back(make_definition(entry.stem().string(), "models_dir", layered, options));
    }
  }
}

}  // namespace

std::expected<std::vector<ModelDefinition>, std::string> build_catalogue(const EngineOptions& options) {
  std::vector<ModelDefinition> models;
  Settings global;
  if (!options.models_preset.empty()) {
    auto preset = read_preset_file(options.models_preset);
    if (!preset) return std::unexpected(preset.error());
    global = preset->global;
    for (const auto& section : preset->sections) {
      Settings layered = global;
      layered.merge(section.settings);
      models.push_back(make_definition(section.name, "preset", layered, options));
    }
  }
  if (!options.models_dir.empty()) {
    // As the real router: a models folder that is not there stops the start.
    std::error_code error;
    if (!std::filesystem::is_directory(options.models_dir, error)) {
      return std::unexpected("error: '" + options.models_dir + "' does not exist or is not a directory");
    }
    std::vector<ModelDefinition> folder_models;
    add_models_dir(options, global, folder_models);
    for (auto& model : folder_models) {
      // A preset section of the same name takes precedence over the file it may describe.
      const bool taken = std::ranges::any_of(models, [&](const auto& m) { return m.id == model.id; });
      // The list grows during the loop, so folder entries can also clash with each other:
      // sub-folder "a" sorts before "a.gguf", so the folder is kept and the file is dropped.
      if (!taken) models.push_back(std::move(model));
    }
  }
  std::ranges::stable_sort(models, {}, &ModelDefinition::id);
  return models;
}

std::string preset_text(const ModelDefinition& model) {
  std::string text = "[" + model.id + "]\n";
  for (const auto& [key, value] : model.settings.entries()) {
    // Held back here because the path is written after the loop; otherwise it would appear twice.
    if (key != "model") text += key + " = " + value + "\n";
  }
  text += "model = " + model.model_path + "\n\n";
  return text;
}

}  // namespace stand_in
