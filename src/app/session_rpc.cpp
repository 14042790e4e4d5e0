// RPC workers of the local engine, as the session uses them: their free memory counts in the
// computed parameters once the engine has listed their devices, and an engine held back at
// start for a worker that did not answer can be started without the workers for this run.
#include "app/engine_session.h"
#include "common/log.h"

namespace quenlo::app {

bool EngineSession::countWorkerMemory(const engine::Server& engine) {
  const std::int64_t workerMB = WorkersFreeMemoryMiB(engine.Config().ServerPath, engine.Config().RPCServers);
  if (workerMB <= 0) return false;
  log::info("[rpc] the workers' free memory counts in the computed parameters", {{"worker_mib", workerMB}});
  std::string apiKey;
  {
    MutexLock lock(mu_);
    if (!shared_.hardware) shared_.hardware = system::HardwareInfo{};
    shared_.hardware->RPCWorkerMB = workerMB;
    apiKey = shared_.launchedKey.value_or("");
  }
  createEngine(*config(), std::move(apiKey));
  return true;
}

Status EngineSession::dropRPCWorkers(const config::Config& config, std::string apiKey) {
  if (auto dropped = workers_.drop(); !dropped) return dropped;
  {
    MutexLock lock(mu_);
    shared_.server.reset();
  }
  log::info("[rpc] starting the engine without its RPC workers for this run");
  config::Config withoutWorkers = config;
  withoutWorkers.rpc_servers.clear();
  createEngine(withoutWorkers, std::move(apiKey));
  return {};
}

}  // namespace quenlo::app
