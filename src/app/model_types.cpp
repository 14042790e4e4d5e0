/*
 * Turns the page's records into JSON with keys in a fixed order. A switch result leaves out what
 * is empty or false, while the other records write all their keys and use null for an absent
 * engine or build.
 */
#include "app/model_types.h"

#include "app/server_status.h"

namespace quenlo::app {

void to_json(nlohmann::ordered_json& j, const SwitchResult& result) {
  // Starts from an empty object, dropping whatever j held. A failed switch that was rolled back
  // successfully gives success false plus error, previous_model, rolled_back and rollback_success,
  // as far as the texts are filled.
  j = nlohmann::ordered_json::object();
  j["success"] = result.success;
  if (!result.error.empty()) j["error"] = result.error;
  if (!result.current_model.empty()) j["current_model"] = result.current_model;
  if (result.capabilities) j["capabilities"] = *result.capabilities;
  if (!result.previous_model.empty()) j["previous_model"] = result.previous_model;
  if (result.rolled_back) j["rolled_back"] = true;
  if (result.rollback_success) j["rollback_success"] = true;
}

void to_json(nlohmann::ordered_json& j, const SetupState& state) {
  // Both branches are spelled out as ordered_json because the conditional needs one common type; a
  // bare nullptr would not match the object beside it.
  j = {{"engine", state.engine ? nlohmann::ordered_json(*state.engine) : nlohmann::ordered_json(nullptr)},
       {"engine_problem", state.engine_problem},
       {"engine_build", state.engine_build ? nlohmann::ordered_json{{"tag", state.engine_build->tag},
                                                                    {"backend", state.engine_build->backend},
                                                                    {"state", state.engine_build->state},
                                                                    {"log", state.engine_build->log}}
                                           : nlohmann::ordered_json(nullptr)},
       {"model_count", state.model_count},
       {"runtime_dir", state.runtime_dir},
       {"models_dir", state.models_dir},
       {"model_dirs", state.model_dirs},
       {"notes", state.notes}};
}

void to_json(nlohmann::ordered_json& j, const ProposedModelFolder& folder) {
  j = {{"path", folder.path},   {"label", folder.label},       {"kind", folder.kind},
       {"models", folder.models}, {"notes", folder.notes}, {"complete", folder.complete},
       {"in_use", folder.in_use}};
}

void to_json(nlohmann::ordered_json& j, const SmartParamsInfo& info) {
  // The four members are JSON already and are nested unchanged, so empty ones appear as {}.
  j = nlohmann::ordered_json{
      {"hardware", info.hardware}, {"model", info.model}, {"params", info.params}, {"overrides", info.overrides}};
}

}  // namespace quenlo::app
