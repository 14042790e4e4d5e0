// The engine's state as the rest of the application and the user interface see it; also the
// payload of the "server:status" event.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_discovery.h"
#include "engine/server_process.h"
#include "llm/router_types.h"

namespace quenlo::app {

// A remote engine as the page sees it.
struct RemoteLink {
  std::string Address;
  bool Connected = false;
  bool Router = false;  // serves several models and loads them on request

  bool operator==(const RemoteLink&) const = default;
};

struct ServerStatus {
  bool Running = false;        // the engine process is up
  bool ModelReady = false;     // a model is loaded and usable
  std::string Error;           // the last error text
  bool Switching = false;      // a model load or switch is in progress
  std::string SwitchingTo;     // the model being loaded
  std::string CurrentModel;
  std::optional<llm::ModelCapabilities> Capabilities;
  // Something the user should know while the engine runs normally, such as an exposure to the
  // network that was refused for want of an access key.
  std::string Notice;
  // What keeps the program from chatting at all: "no_engine" or "no_models"; Error then says it
  // in words. Empty once an engine runs with at least one model.
  std::string Setup;
  std::optional<engine::FoundEngine> Engine;  // the engine build in use, once one was found
  std::optional<RemoteLink> Remote;   // in remote mode
  // RPC workers the engine could not reach: at start (the engine then waits for the user's
  // choice), after a failed load, or when a model came back without them.
  std::vector<std::string> RPCUnreachable;

  bool operator==(const ServerStatus&) const = default;
};

// The engine process's own part of the status; the model's part is left empty.
ServerStatus ProcessPart(const engine::ProcessStatus& process);

// "running" always; every other member only when true, non-empty or present.
void to_json(nlohmann::ordered_json& j, const ServerStatus& status);

}  // namespace quenlo::app
