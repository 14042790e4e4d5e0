// Records the page receives: the model picker's entries, the result of a switch, the parameter
// report of the settings page, and which search keys are set.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_build.h"
#include "engine/engine_discovery.h"
#include "llm/router_types.h"
#include "system/hardware.h"
#include "system/smart_params.h"

namespace quenlo::app {

struct ModelOption {
  std::string name;
  std::string model_path;
  std::string file_name;
  bool is_default = false;
  bool is_loaded = false;
  bool mmproj_vision = false;
  bool mmproj_audio = false;
  bool mmproj_video = false;
  std::string status;
  std::string source;      // where the model lies, as the picker groups it
  std::string source_dir;  // that folder, absolute
};
inline void to_json(nlohmann::ordered_json& j, const ModelOption& option) {
  j = {{"name", option.name},
       {"model_path", option.model_path},
       {"file_name", option.file_name},
       {"is_default", option.is_default},
       {"is_loaded", option.is_loaded},
       {"mmproj_vision", option.mmproj_vision},
       {"mmproj_audio", option.mmproj_audio},
       {"mmproj_video", option.mmproj_video},
       {"status", option.status},
       {"source", option.source},
       {"source_dir", option.source_dir}};
}

// What the first-run guide shows.
struct SetupState {
  std::optional<engine::FoundEngine> engine;
  std::string engine_problem;  // why no engine runs; empty when one does
  std::optional<engine::EngineBuildRecord> engine_build;  // the engine build Quenlo ran, if any
  std::string runtime_dir;     // where to copy an engine build
  std::string models_dir;      // where to copy GGUF files
  std::vector<std::string> model_dirs;
  size_t model_count = 0;
  std::vector<std::string> notes;  // folders that could not be read
};
void to_json(nlohmann::ordered_json& j, const SetupState& state);

// A folder of models found on this computer, offered to the user.
struct ProposedModelFolder {
  std::string path;
  std::string label;
  std::string kind;
  std::vector<std::string> models;
  std::vector<std::string> notes;
  bool complete = true;
  bool in_use = false;
};
void to_json(nlohmann::ordered_json& j, const ProposedModelFolder& folder);

// Every member but `success` is left out of the JSON when false or empty.
struct SwitchResult {
  bool success = false;
  std::string error;
  std::string current_model;
  std::optional<llm::ModelCapabilities> capabilities;
  std::string previous_model;
  bool rolled_back = false;
  bool rollback_success = false;
};
void to_json(nlohmann::ordered_json& j, const SwitchResult& result);

// The parameter report: hardware, the default model's header and the computed parameters, and
// which of them the configuration overrides.
struct SmartParamsInfo {
  nlohmann::ordered_json hardware = nlohmann::ordered_json::object();
  nlohmann::ordered_json model = nlohmann::ordered_json::object();
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  nlohmann::ordered_json overrides = nlohmann::ordered_json::object();
};
void to_json(nlohmann::ordered_json& j, const SmartParamsInfo& info);

// The keys themselves only come from the page; what goes back says whether each is set.
struct SearchAPIKeys {
  std::string ollama_api_key;
  std::string tavily_api_key;
  bool ollama_api_key_set = false;
  bool tavily_api_key_set = false;
};
void to_json(nlohmann::ordered_json& j, const SearchAPIKeys& keys);
void from_json(const nlohmann::ordered_json& j, SearchAPIKeys& keys);

}  // namespace quenlo::app
