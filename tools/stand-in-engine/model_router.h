// The router's model instances and their life: unloaded → loading → loaded (→ sleeping when idle)
// → unloaded, or unloaded with "failed" and an exit code when a load fails or an instance crashes.
// Time-driven changes (a load finishing, a planned crash, falling asleep) are applied lazily, at
// the next look at the instance, so there is no timer thread and every answer is consistent.
#pragma once

#include "api_error.h"
#include "engine_options.h"
#include "model_catalogue.h"
#include "model_profile.h"
#include "process_faults.h"

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace stand_in {

using Clock = std::chrono::steady_clock;

// A loaded instance as requests see it; unchanged for as long as the instance lives.
struct RunningModel {
  ModelDefinition definition;
  ModelProfile profile;
  std::vector<std::string> loras;
};

struct SlotState {
  int id = 0;
  int id_task = -1;
  long long n_prompt_tokens = 0;
  long long n_decoded = 0;
  bool is_processing = false;
  bool used = false;
};

struct ModelSnapshot {
  ModelDefinition definition;
  std::string status;  // unloaded, loading, loaded, sleeping
  bool failed = false;
  int exit_code = 0;
  int port = 0;
  std::shared_ptr<const RunningModel> running;  // set while loaded or sleeping
  std::vector<std::string> input_modalities;
  std::vector<SlotState> slots;
};

class ModelRouter;

// Holds a model busy for one request: it cannot fall asleep meanwhile, and the request can
// tell whether the instance it started on is still alive.
class ModelLease {
 public:
  ModelLease(ModelRouter& router, std::shared_ptr<const RunningModel> model, unsigned long generation);
  ModelLease(const ModelLease&) = delete;
  ModelLease& operator=(const ModelLease&) = delete;
  ~ModelLease();

  const RunningModel& model() const { return *model_; }
  bool instance_alive() const;
  int begin_task(long long n_prompt_tokens);
  void record_progress(int slot, long long n_decoded);
  void end_task(int slot);

 private:
  ModelRouter& router_;
  std::shared_ptr<const RunningModel> model_;
  unsigned long generation_;
};

enum class LoadOutcome { started, already_running, not_found };
enum class UnloadOutcome { unloaded, not_running, not_found };

class ModelRouter {
 public:
  ModelRouter(EngineOptions options, ProcessFaults faults, std::vector<ModelDefinition> catalogue);
  ~ModelRouter();

  std::vector<ModelSnapshot> list();
  // Re-reads the preset file and the models folder; running instances keep their state.
  std::expected<void, std::string> reload();
  LoadOutcome load(const std::string& name);
  UnloadOutcome unload(const std::string& name);
  // The model a request names, loaded if need be (autoload) and woken if asleep.
  std::expected<std::unique_ptr<ModelLease>, ApiError> acquire(const std::string& name, bool autoload);
  std::optional<ModelSnapshot> snapshot(const std::string& name);

  const EngineOptions& options() const { return options_; }
  const ProcessFaults& process_faults() const { return process_faults_; }

 private:
  friend class ModelLease;
  struct Instance;

  Instance* find(const std::string& name);
  void advance(Instance& instance, Clock::time_point now);
  void advance_all(Clock::time_point now);
  void start_load(Instance& instance, Clock::time_point now);
  void finish_load(Instance& instance, Clock::time_point now);
  void crash(Instance& instance, const std::string& reason);
  void stop_instance(Instance& instance);
  void evict_for(const Instance& loading, Clock::time_point now);
  ModelSnapshot make_snapshot(const Instance& instance) const;
  void release(const std::string& id, unsigned long generation);
  Instance* find_generation(const std::string& id, unsigned long generation);

  EngineOptions options_;
  ProcessFaults process_faults_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Instance>> instances_;
  unsigned long next_generation_ = 1;
};

}  // namespace stand_in
