// Decides, when a load starts, whether it will succeed, and if not, which lines the failing
// instance prints: a missing or broken model file, a broken projector, out of memory, or a
// failure injected through the faults.
#pragma once

#include "gguf_header.h"
#include "model_router.h"

#include <memory>
#include <string>
#include <vector>

namespace stand_in {

struct LoadPlan {
  std::shared_ptr<const RunningModel> model;  // null when the load is going to fail
  std::vector<std::string> failure_lines;
};

LoadPlan plan_load(const ModelDefinition& definition, const ModelFaults& faults, int load_count,
                   const std::vector<std::string>& loras);

// The media flags of a projector file; all false when there is none or it cannot be read.
GgufInfo projector_media(const std::string& path);

}  // namespace stand_in
