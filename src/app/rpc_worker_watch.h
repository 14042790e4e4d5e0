// The RPC workers of the local engine as the statuses name them. Workers are probed before the
// engine starts with them, so a worker that is down holds the start back with its name instead
// of an engine that fails on every load; and again after a failed load, whose cause may be a
// worker that went away. A load leaves out a worker the engine cannot reach and says so in its
// output: the model then runs without it, and the statuses name it until the next load.
//
// Threads: every member may be called from any thread; probes run outside the lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/thread_annotations.h"
#include "config/config.h"

namespace quenlo::app {

class RPCWorkerWatch {
 public:
  // The configured workers that do not take a connection; none in remote mode, without
  // workers, or once they were dropped for this run. They are kept for the statuses.
  std::vector<std::string> probe(const config::Config& config) EXCLUDES(mu_);
  // The workers the engine is started with: none in remote mode or once they were dropped.
  void setEngineWorkers(std::vector<std::string> workers) EXCLUDES(mu_);
  // A line of the engine's output naming one of the engine's workers that it could not reach
  // adds it to those the statuses name.
  void noteLostWorker(std::string_view line) EXCLUDES(mu_);
  // A new load connects to the workers again and names those it cannot reach.
  void newLoad() EXCLUDES(mu_);
  // The engine waits at start for the user's choice, as a worker did not answer.
  void holdBack() EXCLUDES(mu_);
  // The user chose to start without the workers; refused unless the engine was held back.
  Status drop() EXCLUDES(mu_);

  std::vector<std::string> unreachable() const EXCLUDES(mu_);
  // What the user can do, or empty when every worker answers: start without the workers when
  // the engine was held back for them, else load the model again.
  std::string unreachableText() const EXCLUDES(mu_);
  static std::string unreachableText(const std::vector<std::string>& workers, bool heldBack);

 private:
  mutable Mutex mu_;
  std::vector<std::string> engineWorkers_ GUARDED_BY(mu_);
  std::vector<std::string> unreachable_ GUARDED_BY(mu_);
  bool heldBack_ GUARDED_BY(mu_) = false;
  bool dropped_ GUARDED_BY(mu_) = false;
};

// The free memory the engine lists for the workers' devices (`llama-server --rpc … --list-devices`),
// in MiB; 0 when there are no workers or the engine cannot list them.
std::int64_t WorkersFreeMemoryMiB(const std::filesystem::path& engine, const std::vector<std::string>& workers);

}  // namespace quenlo::app
