// The engine's state as the rest of the application and the user interface see it; also the
// payload of the "server:status" event.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "llm/router_types.h"

namespace quenlo::llm {

struct ServerStatus {
  bool Running = false;        // the engine process is up
  bool ModelReady = false;     // a model is loaded and usable
  std::string Error;           // the last error text
  bool Switching = false;      // a model load or switch is in progress
  std::string SwitchingTo;     // the model being loaded
  std::string CurrentModel;
  std::optional<ModelCapabilities> Capabilities;
  // Something the user should know while the engine runs normally, such as an exposure to the
  // network that was refused for want of an access key.
  std::string Notice;

  bool operator==(const ServerStatus&) const = default;
};

// "running" always; every other member only when true, non-empty or present.
void to_json(nlohmann::ordered_json& j, const ServerStatus& status);

}  // namespace quenlo::llm
