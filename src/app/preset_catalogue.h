// The models the engine is told about: the presets found in the models folders (or listed by a
// remote engine), each model's path as the configuration names it, the notes of the folder
// scan, and the router preset file written from them. A rewrite the engine refuses is undone
// from a snapshot taken before it.
//
// Threads: every member may be called from any thread; file writes happen outside the lock.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/thread_annotations.h"
#include "config/config.h"
#include "models/model_preset.h"
#include "system/hardware.h"

namespace quenlo::app {

class PresetCatalogue {
 public:
  // The list and the file as they were, to put back when the engine refuses a new file.
  struct Snapshot {
    std::vector<models::ModelPreset> presets;
    std::map<std::string, std::string> relativePaths;
    Result<std::string> fileText;
  };

  explicit PresetCatalogue(std::filesystem::path appDir);

  // Scans the models folders and writes the preset file. `runningDefault` names the model that
  // holds the "default" alias in a running engine, which refuses a file giving it to another.
  // The "[*]" section's context is computed for the default model on `hardware`, when known.
  Status generate(const config::Config& config, const std::optional<system::HardwareInfo>& hardware,
                  const std::string& runningDefault);
  // The same file with `model`'s projector left out, after the model failed to load with it.
  // False when the model has no projector or the file cannot be written.
  bool dropProjector(const std::string& model, const config::Config& config,
                     const std::optional<system::HardwareInfo>& hardware);
  // The models a remote engine lists, under their own ids; no file is written.
  void adopt(std::vector<models::ModelPreset> presets, std::map<std::string, std::string> relativePaths);

  Snapshot snapshot() const;
  // Puts the list back and writes its file again; the write's outcome.
  Status restore(const Snapshot& before);

  std::vector<models::ModelPreset> presets() const;
  std::map<std::string, std::string> relativePaths() const;
  std::optional<models::ModelPreset> find(const std::string& name) const;
  std::optional<std::string> relativePath(const std::string& name) const;
  std::vector<std::string> notes() const;
  bool empty() const;
  // The files deleting `name` removes: its own (every part of a split model), and its projector
  // unless another model uses it.
  Result<std::vector<std::filesystem::path>> filesOf(const std::string& name) const;
  std::filesystem::path file() const;

 private:
  const std::filesystem::path appDir_;
  mutable Mutex mu_;
  std::vector<models::ModelPreset> presets_ GUARDED_BY(mu_);
  std::map<std::string, std::string> relativePaths_ GUARDED_BY(mu_);
  std::vector<std::string> notes_ GUARDED_BY(mu_);
};

}  // namespace quenlo::app
