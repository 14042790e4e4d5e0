// The RPC workers' check of the settings page (whether each worker takes a TCP connection, all
// checked at once under one time-out), and the start without them that the page offers when a
// worker did not answer at start.
#include "app/app.h"

namespace quenlo::app {

std::vector<engine::WorkerProbe> App::CheckRPCWorkers(std::vector<std::string> addresses) {
  if (addresses.empty()) addresses = config_.current().rpc_servers;
  return engine::ProbeWorkers(addresses, engine::kWorkerProbeTimeout);
}

Status App::StartWithoutRPCWorkers() {
  if (auto ready = requireReady(); !ready) return ready;
  if (auto dropped = session_->dropRPCWorkers(*config_.get(), serverAPIKey()); !dropped) return dropped;
  tasks_.launch("engine start-up", [this] { session_->run(); });
  return {};
}

}  // namespace quenlo::app
