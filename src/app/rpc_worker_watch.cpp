/*
 * Tracks which RPC workers could not be reached, from two sources: probe replaces the list with
 * its own result, and noteLostWorker adds to it from the engine's output. newLoad and drop empty
 * it. heldBack_ links the start to the user's choice: holdBack sets it, and drop works only while
 * it is set.
 */
#include "app/rpc_worker_watch.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "engine/engine_version.h"
#include "engine/rpc_workers.h"

namespace quenlo::app {

std::vector<std::string> RPCWorkerWatch::probe(const config::Config& config) {
  {
    MutexLock lock(mu_);
    // Returning here leaves unreachable_ untouched. Nothing sets dropped_ back to false, so
    // probing stays off for the life of the object.
    if (config.engine_mode != "local" || config.rpc_servers.empty() || dropped_) return {};
  }
  std::vector<std::string> unreachable;
  std::vector<std::string> reasons;
  for (const auto& probe : engine::ProbeWorkers(config.rpc_servers)) {
    if (probe.reachable) continue;
    unreachable.push_back(probe.address);
    reasons.push_back(probe.error);
  }
  if (!unreachable.empty()) log::warn("[rpc] workers not reachable", {{"workers", unreachable}, {"reasons", reasons}});
  MutexLock lock(mu_);
  // Replaces the list even when it is empty, so workers that answer again disappear from the
  // statuses.
  unreachable_ = unreachable;
  return unreachable;
}

void RPCWorkerWatch::setEngineWorkers(std::vector<std::string> workers) {
  MutexLock lock(mu_);
  engineWorkers_ = std::move(workers);
}

void RPCWorkerWatch::noteLostWorker(std::string_view line) {
  const auto worker = engine::UnreachableWorkerIn(line);
  if (!worker) return;
  {
    MutexLock lock(mu_);
    const bool given = std::ranges::find(engineWorkers_, *worker) != engineWorkers_.end();
    // A worker already listed is skipped, so repeated output lines add and log it once.
    if (!given || std::ranges::find(unreachable_, *worker) != unreachable_.end()) return;
    unreachable_.emplace_back(*worker);
  }
  log::warn("[rpc] the engine could not reach a worker and goes on without it", {{"worker", *worker}});
}

void RPCWorkerWatch::newLoad() {
  MutexLock lock(mu_);
  unreachable_.clear();
}

void RPCWorkerWatch::holdBack() {
  MutexLock lock(mu_);
  heldBack_ = true;
}

Status RPCWorkerWatch::drop() {
  MutexLock lock(mu_);
  if (!heldBack_) return fail("引擎已经在使用这些 RPC 工作节点运行：请在设置中移除它们，然后重新启动 Quenlo。");
  // Clearing the flag makes a second drop fail until holdBack is called again.
  heldBack_ = false;
  dropped_ = true;
  unreachable_.clear();
  return {};
}

std::vector<std::string> RPCWorkerWatch::unreachable() const {
  MutexLock lock(mu_);
  return unreachable_;
}

std::string RPCWorkerWatch::unreachableText() const {
  MutexLock lock(mu_);
  // The static overload takes no lock, so calling it with mu_ held cannot deadlock.
  return unreachableText(unreachable_, heldBack_);
}

std::string RPCWorkerWatch::unreachableText(const std::vector<std::string>& workers, bool heldBack) {
  if (workers.empty()) return {};
  if (heldBack) return fmt::format("RPC 工作节点无法连接：{}。可以不使用这些工作节点启动引擎。", fmt::join(workers, "、"));
  return fmt::format("RPC 工作节点无法连接：{}。引擎加载模型时会跳过无法连接的工作节点，可以再次加载该模型。",
                     fmt::join(workers, "、"));
}

std::int64_t WorkersFreeMemoryMiB(const std::filesystem::path& engine, const std::vector<std::string>& workers) {
  if (workers.empty()) return 0;
  auto devices = engine::ListEngineDevices(engine::EngineCommand(engine), workers);
  if (!devices) {
    log::warn("[rpc] the engine did not list the workers' devices; their memory is not counted", {log::err(devices.error())});
    return 0;
  }
  std::int64_t freeMiB = 0;
  for (const auto& device : *devices) {
    // Local devices are left out: 8000 MiB free locally and 6000 and 4000 on workers give 10000.
    if (device.onWorker()) freeMiB += device.freeMiB;
  }
  return freeMiB;
}

}  // namespace quenlo::app
