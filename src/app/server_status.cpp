/*
 * Carries the engine's state to the page: ProcessPart fills in what the process knows, and to_json
 * leaves out members at their default, so a missing key means false, empty or absent.
 */
#include "app/server_status.h"

namespace quenlo::app {

ServerStatus ProcessPart(const engine::ProcessStatus& process) {
  return {.Running = process.Running, .Error = process.Error, .Notice = process.Notice};
}

void to_json(nlohmann::ordered_json& j, const ServerStatus& status) {
  // Discards whatever j held; a default status gives just {"running": false}.
  j = nlohmann::ordered_json::object();
  j["running"] = status.Running;
  if (status.ModelReady) j["model_ready"] = true;
  if (!status.Error.empty()) j["error"] = status.Error;
  if (status.Switching) j["switching"] = true;
  if (!status.SwitchingTo.empty()) j["switching_to"] = status.SwitchingTo;
  if (!status.CurrentModel.empty()) j["current_model"] = status.CurrentModel;
  if (status.Capabilities) j["capabilities"] = *status.Capabilities;
  if (!status.Notice.empty()) j["notice"] = status.Notice;
  if (!status.Setup.empty()) j["setup"] = status.Setup;
  if (status.Engine) j["engine"] = *status.Engine;
  if (!status.RPCUnreachable.empty()) j["rpc_unreachable"] = status.RPCUnreachable;
  // Once a remote link is present, its three members are written even when false or empty.
  if (status.Remote) {
    j["remote"] = {{"address", status.Remote->Address},
                   {"connected", status.Remote->Connected},
                   {"router", status.Remote->Router}};
  }
}

}  // namespace quenlo::app
