// RPC workers of the local engine: they are probed before the engine starts with them, so a
// worker that is down holds the start back with its name instead of an engine that fails on
// every load, and again after a failed load, whose cause may be a worker that went away. A load
// leaves out a worker the engine cannot reach and says so in its output: the model then runs
// without it, and the status names it. The memory the workers offer counts in the computed
// parameters once the engine has listed their devices.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/engine_session.h"
#include "common/log.h"
#include "engine/engine_version.h"
#include "engine/rpc_workers.h"

namespace quenlo::app {

std::vector<std::string> EngineSession::probeRPCWorkers() {
  const auto held = config();
  {
    std::lock_guard lock(mu_);
    if (held->engine_mode != "local" || held->rpc_servers.empty() || shared_.workersDropped) return {};
  }
  std::vector<std::string> unreachable;
  std::vector<std::string> reasons;
  for (const auto& probe : engine::ProbeWorkers(held->rpc_servers)) {
    if (probe.reachable) continue;
    unreachable.push_back(probe.address);
    reasons.push_back(probe.error);
  }
  if (!unreachable.empty()) log::warn("[rpc] workers not reachable", {{"workers", unreachable}, {"reasons", reasons}});
  std::lock_guard lock(mu_);
  shared_.unreachableWorkers = unreachable;
  return unreachable;
}

bool EngineSession::countWorkerMemory(const engine::Server& engine) {
  const auto& workers = engine.Config().RPCServers;  // none in remote mode or once dropped
  if (workers.empty()) return false;
  auto devices = engine::ListEngineDevices(engine::EngineCommand(engine.Config().ServerPath), workers);
  if (!devices) {
    log::warn("[rpc] the engine did not list the workers' devices; their memory is not counted", {log::err(devices.error())});
    return false;
  }
  std::int64_t workerMB = 0;
  for (const auto& device : *devices) {
    if (device.onWorker()) workerMB += device.freeMiB;
  }
  if (workerMB <= 0) return false;
  log::info("[rpc] the workers' free memory counts in the computed parameters", {{"worker_mib", workerMB}});
  std::string apiKey;
  {
    std::lock_guard lock(mu_);
    if (!shared_.hardware) shared_.hardware = system::HardwareInfo{};
    shared_.hardware->RPCWorkerMB = workerMB;
    apiKey = shared_.launchedKey.value_or("");
  }
  createEngine(*config(), std::move(apiKey));
  return true;
}

void EngineSession::noteLostWorker(std::string_view line) {
  const auto worker = engine::UnreachableWorkerIn(line);
  if (!worker) return;
  {
    std::lock_guard lock(mu_);
    // Only the workers the running engine was given: none once they were dropped.
    if (!shared_.server) return;
    const auto& given = shared_.server->Config().RPCServers;
    auto& unreachable = shared_.unreachableWorkers;
    if (std::ranges::find(given, *worker) == given.end() || std::ranges::find(unreachable, *worker) != unreachable.end()) {
      return;
    }
    unreachable.emplace_back(*worker);
  }
  log::warn("[rpc] the engine could not reach a worker and goes on without it", {{"worker", *worker}});
}

std::string EngineSession::unreachableWorkersText(const std::vector<std::string>& workers, bool heldBack) {
  if (workers.empty()) return {};
  if (heldBack) return fmt::format("RPC 工作节点无法连接：{}。可以不使用这些工作节点启动引擎。", fmt::join(workers, "、"));
  return fmt::format("RPC 工作节点无法连接：{}。引擎加载模型时会跳过无法连接的工作节点，可以再次加载该模型。",
                     fmt::join(workers, "、"));
}

Status EngineSession::dropRPCWorkers(const config::Config& config, std::string apiKey) {
  {
    std::lock_guard lock(mu_);
    if (!shared_.heldBackForWorkers) {
      return fail("引擎已经在使用这些 RPC 工作节点运行：请在设置中移除它们，然后重新启动 Quenlo。");
    }
    shared_.heldBackForWorkers = false;
    shared_.workersDropped = true;
    shared_.unreachableWorkers.clear();
    shared_.server.reset();
  }
  log::info("[rpc] starting the engine without its RPC workers for this run");
  config::Config withoutWorkers = config;
  withoutWorkers.rpc_servers.clear();
  createEngine(withoutWorkers, std::move(apiKey));
  return {};
}

}  // namespace quenlo::app
