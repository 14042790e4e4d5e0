// The JSON of the router's model list and of a model's properties, in the shapes llama-server
// sends: status objects with the instance's arguments and preset text, "meta" only while the
// instance runs, "exit_code" and "failed" only after a failed load or a crash.
#pragma once

#include "api_error.h"
#include "engine_options.h"
#include "model_router.h"

#include <vector>

namespace stand_in {

Json model_list_json(const std::vector<ModelSnapshot>& models, const EngineOptions& options);

Json router_props_json(const EngineOptions& options);

Json model_props_json(const RunningModel& model);

}  // namespace stand_in
