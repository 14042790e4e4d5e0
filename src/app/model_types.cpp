#include "app/model_types.h"

namespace quenlo::app {

void to_json(nlohmann::ordered_json& j, const SwitchResult& result) {
  j = nlohmann::ordered_json::object();
  j["success"] = result.success;
  if (!result.error.empty()) j["error"] = result.error;
  if (!result.current_model.empty()) j["current_model"] = result.current_model;
  if (result.capabilities) j["capabilities"] = *result.capabilities;
  if (!result.previous_model.empty()) j["previous_model"] = result.previous_model;
  if (result.rolled_back) j["rolled_back"] = true;
  if (result.rollback_success) j["rollback_success"] = true;
}

void to_json(nlohmann::ordered_json& j, const SmartParamsInfo& info) {
  j = nlohmann::ordered_json{
      {"hardware", info.hardware}, {"model", info.model}, {"params", info.params}, {"overrides", info.overrides}};
}

}  // namespace quenlo::app
