// Reading optional members of the engine's JSON: a missing or null member leaves the target
// as it is; a member of the wrong type throws, which the callers turn into "undecodable".
#pragma once

#include <nlohmann/json.hpp>

namespace quenlo::llm {

template <typename T>
void read_member(const nlohmann::ordered_json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace quenlo::llm
