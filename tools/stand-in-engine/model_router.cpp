/*
 * Takes simulated model instances through loading, running, sleeping and stopping, with the state
 * changes worked out from the clock when someone asks. The public calls lock one mutex and bring
 * an instance up to date with advance before they act on its state. start_load settles at the
 * outset how a load will end and when; advance later applies that end, a planned crash or sleep
 * once its time has passed. acquire hands out a ModelLease, which finds its instance again by id
 * and generation number, so a request that outlives its instance changes nothing in the one that
 * follows.
 */
#include "model_router.h"

#include "engine_log.h"
#include "model_failures.h"

#include <random>
#include <thread>

namespace stand_in {

// One catalogue entry and what runs for it. running is set exactly while the state is loaded,
// sleeping included, and pending only while it is loading. The entry itself survives stops and
// crashes.
struct ModelRouter::Instance {
  enum class State { unloaded, loading, loaded };

  ModelDefinition definition;
  State state = State::unloaded;
  bool sleeping = false;
  // Set after a failed load or a crash; the next start_load clears it.
  bool failed = false;
  int exit_code = 0;
  bool vanished = false;  // crashed with crash-mode = vanish: hidden until the next reload
  int port = 0;
  int load_count = 0;
  // Changes at each start and each stop, from a counter shared by all instances, so a number held
  // by an old lease never matches a later run.
  unsigned long generation = 0;
  Clock::time_point load_done_at;
  // Idle time counts from here, and eviction picks the smallest value.
  Clock::time_point last_used;
  std::optional<Clock::time_point> crash_at;
  ModelFaults faults;
  std::vector<std::string> failure_lines;       // printed when a failing load ends
  // Null while loading means the load will fail; finish_load decides by this alone.
  std::shared_ptr<const RunningModel> pending;  // what a successful load will run
  std::shared_ptr<const RunningModel> running;
  // Leases still held on this run. Above zero, the instance cannot fall asleep.
  int active_requests = 0;
  std::vector<SlotState> slots;
  // Not reset by a stop or a load, so task numbers keep rising across loads of the same model.
  int next_task = 0;
};

namespace {

constexpr auto kAutoloadPatience = std::chrono::minutes(10);
constexpr auto kAutoloadPoll = std::chrono::milliseconds(20);

// The number is only reported, in the log and in snapshots; nothing listens on it here. The
// generator is static and not thread-safe by itself, hence the mutex of its own.
int instance_port() {
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  return std::uniform_int_distribution<int>(40000, 60000)(generator);
}

// Goes through a floating-point duration to keep fractions: 0.3 becomes about 300 ms, where whole
// seconds would give 0.
Clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

}  // namespace

// Does not count itself as an active request: acquire has already raised the count, and the
// destructor gives it back.
ModelLease::ModelLease(ModelRouter& router, std::shared_ptr<const RunningModel> model,
                       unsigned long generation)
    : router_(router), model_(std::move(model)), generation_(generation) {}

// release locks the router's mutex, which is not recursive, so a lease must not be destroyed by a
// thread that holds it. The router must also outlive its leases.
ModelLease::~ModelLease() { router_.release(model_->definition.id, generation_); }

// Applies due changes first, so a planned crash is noticed by the request that is asking. A crash
// inside advance gives the instance a new generation, which is why the generation is compared
// again afterwards.
bool ModelLease::instance_alive() const {
  std::lock_guard lock(router_.mutex_);
  auto* instance = router_.find_generation(model_->definition.id, generation_);
  if (instance != nullptr) router_.advance(*instance, Clock::now());
  return instance != nullptr && instance->state == ModelRouter::Instance::State::loaded &&
         instance->generation == generation_;
}

// Takes the first idle slot, or slot 0 when all are busy, and resets its counters for the new
// task. Returns -1 when the instance is gone; record_progress and end_task ignore that value, so
// callers can pass it on.
int ModelLease::begin_task(long long n_prompt_tokens) {
  std::lock_guard lock(router_.mutex_);
  auto* instance = router_.find_generation(model_->definition.id, generation_);
  if (instance == nullptr || instance->slots.empty()) return -1;
  SlotState* slot = &instance->slots.front();
  for (auto& candidate : instance->slots) {
    if (!candidate.is_processing) {
      slot = &candidate;
      break;
    }
  }
  *slot = {.id = slot->id, .id_task = instance->next_task++, .n_prompt_tokens = n_prompt_tokens,
           .n_decoded = 0, .is_processing = true, .used = true};
  return slot->id;
}

// The slot id serves as the index, because finish_load numbers the slots by position.
void ModelLease::record_progress(int slot, long long n_decoded) {
  std::lock_guard lock(router_.mutex_);
  auto* instance = router_.find_generation(model_->definition.id, generation_);
  if (instance != nullptr && slot >= 0 && slot < static_cast<int>(instance->slots.size())) {
    instance->slots[slot].n_decoded = n_decoded;
  }
}

// Clears only the busy mark. The token counts stay readable in snapshots until the slot is taken
// again.
void ModelLease::end_task(int slot) {
  std::lock_guard lock(router_.mutex_);
  auto* instance = router_.find_generation(model_->definition.id, generation_);
  if (instance != nullptr && slot >= 0 && slot < static_cast<int>(instance->slots.size())) {
    instance->slots[slot].is_processing = false;
  }
}

ModelRouter::ModelRouter(EngineOptions options, ProcessFaults faults, std::vector<ModelDefinition> catalogue)
    : options_(std::move(options)), process_faults_(std::move(faults)) {
  for (auto& definition : catalogue) {
    auto instance = std::make_unique<Instance>();
    instance->definition = std::move(definition);
    // The key is read from the instance because the loop's definition has just been moved from.
    instances_[instance->definition.id] = std::move(instance);
  }
}

// Defined here because destroying the map needs the complete Instance type, which the header only
// declares.
ModelRouter::~ModelRouter() = default;

// Needs the mutex held. The pointer is good only until it is released, since a reload can then
// drop the instance.
ModelRouter::Instance* ModelRouter::find(const std::string& name) {
  if (auto found = instances_.find(name); found != instances_.end() && !found->second->vanished) {
    return found->second.get();
  }
  // Aliases come second, so a model's own id wins over the same word used as another model's
  // alias. If two models share an alias, the one whose id sorts first is found.
  for (auto& [id, instance] : instances_) {
    const auto& aliases = instance->definition.aliases;
    if (!instance->vanished && std::ranges::find(aliases, name) != aliases.end()) return instance.get();
  }
  return nullptr;
}

// Takes ids only, no aliases. Null means the run that the caller knew has ended, even if the same
// model is loaded again.
ModelRouter::Instance* ModelRouter::find_generation(const std::string& id, unsigned long generation) {
  auto found = instances_.find(id);
  if (found == instances_.end() || found->second->generation != generation) return nullptr;
  return found->second.get();
}

// The generation keeps a late release from lowering the count of a newer run. A lease of
// generation 3 finds nothing once an unload has made it 4 and a new load 5.
void ModelRouter::release(const std::string& id, unsigned long generation) {
  std::lock_guard lock(mutex_);
  if (auto* instance = find_generation(id, generation); instance != nullptr) {
    instance->active_requests = std::max(0, instance->active_requests - 1);
    instance->last_used = Clock::now();
  }
}

// Needs the mutex held. The steps follow the order of events, so one call can catch up on several.
// With a load of 2 s and a crash 5 s after it, a first look at 10 s finishes the load as of 2 s,
// finds the crash due at 7 s and applies it too.
void ModelRouter::advance(Instance& instance, Clock::time_point now) {
  using State = Instance::State;
  if (instance.state == State::loading && now >= instance.load_done_at) {
    // Passes the planned end, not the present, so that crash and idle times don't depend on when
    // someone happened to look.
    finish_load(instance, instance.load_done_at);
  }
  if (instance.state == State::loaded && instance.crash_at && now >= *instance.crash_at) {
    crash(instance, "simulated crash of the model instance");
  }
  if (instance.state != State::loaded || instance.sleeping || instance.active_requests > 0) return;
  // Read from the definition the running instance was started with, so a value changed by a reload
  // counts from the next load. Unset, zero and negative all mean no sleep.
  const long long idle_limit = instance.running->definition.settings.get_int("sleep-idle-seconds", -1);
  if (idle_limit > 0 && now - instance.last_used >= std::chrono::seconds(idle_limit)) {
    instance.sleeping = true;
    log_line("srv  handle_sleep: model '{}' is idle for {} s, entering sleep", instance.definition.id,
             idle_limit);
  }
}

void ModelRouter::advance_all(Clock::time_point now) {
  for (auto& [id, instance] : instances_) advance(*instance, now);
}

// Expects an unloaded instance and the mutex held. Room is made first, while this instance doesn't
// yet count as running.
void ModelRouter::start_load(Instance& instance, Clock::time_point now) {
  evict_for(instance, now);
  instance.faults = read_model_faults(instance.definition, process_faults_);
  // Raised before planning, so plan_load sees 1 for the first load.
  ++instance.load_count;
  instance.generation = next_generation_++;
  auto plan = plan_load(instance.definition, instance.faults, instance.load_count, options_.loras);
  instance.pending = plan.model;
  instance.failure_lines = std::move(plan.failure_lines);
  instance.state = Instance::State::loading;
  instance.sleeping = false;
  instance.failed = false;
  instance.exit_code = 0;
  instance.port = instance_port();
  instance.load_done_at = now + seconds(instance.faults.load_seconds);
  log_line("srv   load_model: loading model '{}' on port {}: {}", instance.definition.id, instance.port,
           instance.definition.model_path);
}

void ModelRouter::finish_load(Instance& instance, Clock::time_point at) {
  // The planned failure is only revealed now, after the load time has passed, with its log lines
  // and exit code.
  if (!instance.pending) {
    for (const auto& line : instance.failure_lines) log_line("[{}] {}", instance.definition.id, line);
    instance.state = Instance::State::unloaded;
    instance.failed = true;
    instance.exit_code = instance.faults.exit_code;
    log_line("srv   load_model: instance of model '{}' exited with status {}", instance.definition.id,
             instance.exit_code);
    return;
  }
  instance.running = std::move(instance.pending);
  instance.state = Instance::State::loaded;
  instance.last_used = at;
  instance.crash_at.reset();
  if (instance.faults.crash_after_seconds) instance.crash_at = at + seconds(*instance.faults.crash_after_seconds);
  // Each load starts with fresh slots, whose ids must equal their positions for the lease methods
  // to find them.
  instance.slots.assign(instance.running->profile.slot_count, SlotState{});
  for (int i = 0; i < static_cast<int>(instance.slots.size()); ++i) instance.slots[i].id = i;
  log_line("[{}] main: model loaded", instance.definition.id);
  log_line("srv   load_model: model '{}' is ready", instance.definition.id);
}

// stop_instance wipes the failure marks, so they have to be set after it, not before.
void ModelRouter::crash(Instance& instance, const std::string& reason) {
  log_line("[{}] stand-in: {}", instance.definition.id, reason);
  stop_instance(instance);
  instance.failed = true;
  instance.exit_code = instance.faults.exit_code;
  instance.vanished = instance.faults.crash_vanishes;
  log_line("srv   operator(): instance of model '{}' exited with status {}", instance.definition.id,
           instance.exit_code);
}

// Shared by unload, eviction and crash. Leases still hold their RunningModel through the shared
// pointer, so resetting it here doesn't pull it from under a request. The request count can go to
// zero because releases of the old generation no longer match.
void ModelRouter::stop_instance(Instance& instance) {
  instance.state = Instance::State::unloaded;
  instance.sleeping = false;
  instance.failed = false;
  instance.exit_code = 0;
  instance.running.reset();
  instance.pending.reset();
  instance.crash_at.reset();
  instance.slots.clear();
  instance.active_requests = 0;
  instance.generation = next_generation_++;  // requests still holding the old instance see it gone
}

// With --models-max N, starting an instance when N run already stops the least recently used one.
void ModelRouter::evict_for(const Instance& loading, Clock::time_point now) {
  // Zero or a negative number means no limit.
  if (options_.models_max <= 0) return;
  std::vector<Instance*> running;
  for (auto& [id, instance] : instances_) {
    // Brought up to date first, so that an instance whose load has failed or whose crash is due
    // doesn't take up a place. Those still loading do count.
    advance(*instance, now);
    if (instance.get() != &loading && instance->state != Instance::State::unloaded) {
      running.push_back(instance.get());
    }
  }
  // Stops until one place is free for the newcomer: with a limit of 2 and two running, one is
  // stopped, which makes two again after the load.
  while (static_cast<int>(running.size()) >= options_.models_max) {
    auto oldest = std::ranges::min_element(running, {}, &Instance::last_used);
    log_line("srv   load_model: unloading model '{}' to make room (models-max {})", (*oldest)->definition.id,
             options_.models_max);
    stop_instance(**oldest);
    running.erase(oldest);
  }
}

std::vector<ModelSnapshot> ModelRouter::list() {
  std::lock_guard lock(mutex_);
  advance_all(Clock::now());
  std::vector<ModelSnapshot> snapshots;
  for (const auto& [id, instance] : instances_) {
    if (!instance->vanished) snapshots.push_back(make_snapshot(*instance));
  }
  return snapshots;
}

std::optional<ModelSnapshot> ModelRouter::snapshot(const std::string& name) {
  std::lock_guard lock(mutex_);
  Instance* instance = find(name);
  if (instance == nullptr) return std::nullopt;
  advance(*instance, Clock::now());
  return make_snapshot(*instance);
}

// Copies what it needs, so the caller can read the result without the lock.
ModelSnapshot ModelRouter::make_snapshot(const Instance& instance) const {
  ModelSnapshot snapshot{.definition = instance.definition,
                         .failed = instance.failed,
                         .exit_code = instance.exit_code,
                         .port = instance.port,
                         .running = instance.running,
                         .slots = instance.slots};
  switch (instance.state) {
    case Instance::State::loading: snapshot.status = "loading"; break;
    case Instance::State::loaded: snapshot.status = instance.sleeping ? "sleeping" : "loaded"; break;
    default: snapshot.status = "unloaded"; break;
  }
  // A running model tells its media from its profile; otherwise the projector file named in the
  // definition is asked, so the list can show media before a load.
  if (instance.running) {
    const auto& profile = instance.running->profile;
    snapshot.input_modalities = input_modalities(profile.vision, profile.audio);
  } else {
    auto media = projector_media(instance.definition.mmproj_path);
    snapshot.input_modalities = input_modalities(media.has_vision_encoder, media.has_audio_encoder);
  }
  return snapshot;
}

std::expected<void, std::string> ModelRouter::reload() {
  // Built before locking, so reading files holds up no request, and an error leaves the present
  // instances as they were.
  auto catalogue = build_catalogue(options_);
  if (!catalogue) return std::unexpected(catalogue.error());
  std::lock_guard lock(mutex_);
  std::map<std::string, std::unique_ptr<Instance>> reloaded;
  for (auto& definition : *catalogue) {
    // A known id keeps its instance with state and generation, so leases stay valid; only the
    // definition is replaced. Moving it out leaves a null pointer in the old map.
    auto found = instances_.find(definition.id);
    auto instance = found != instances_.end() ? std::move(found->second) : std::make_unique<Instance>();
    instance->definition = std::move(definition);
    instance->vanished = false;
    reloaded[instance->definition.id] = std::move(instance);
  }
  // An instance whose section is gone keeps running until it is unloaded.
  for (auto& [id, instance] : instances_) {
    // Null entries are those already carried over above.
    if (instance && instance->state != Instance::State::unloaded) reloaded[id] = std::move(instance);
  }
  instances_ = std::move(reloaded);
  log_line("srv   load_models: reloaded presets, {} models", instances_.size());
  return {};
}

// Returns as soon as the load has begun. Whether it succeeds shows later, in the snapshot's
// status, failed mark and exit code.
LoadOutcome ModelRouter::load(const std::string& name) {
  std::lock_guard lock(mutex_);
  Instance* instance = find(name);
  if (instance == nullptr) return LoadOutcome::not_found;
  const auto now = Clock::now();
  advance(*instance, now);
  if (instance->state != Instance::State::unloaded) return LoadOutcome::already_running;
  start_load(*instance, now);
  return LoadOutcome::started;
}

UnloadOutcome ModelRouter::unload(const std::string& name) {
  std::lock_guard lock(mutex_);
  Instance* instance = find(name);
  if (instance == nullptr) return UnloadOutcome::not_found;
  // Advancing first means that an instance whose crash is already due is answered as not running.
  // One that is still loading can be unloaded.
  advance(*instance, Clock::now());
  if (instance->state == Instance::State::unloaded) return UnloadOutcome::not_running;
  stop_instance(*instance);
  log_line("srv   unload_model: model '{}' unloaded", instance->definition.id);
  return UnloadOutcome::unloaded;
}

std::expected<std::unique_ptr<ModelLease>, ApiError> ModelRouter::acquire(const std::string& name,
                                                                          bool autoload) {
  std::unique_lock lock(mutex_);
  Instance* instance = find(name);
  if (instance == nullptr) return std::unexpected(invalid_request("model '" + name + "' not found"));
  // Copied because name may be an alias, and because a reload during the wait may destroy the
  // instance.
  const auto id = instance->definition.id;
  advance(*instance, Clock::now());
  if (instance->state != Instance::State::loaded) {
    if (!autoload) return std::unexpected(invalid_request("model is not loaded"));
    // If another request has already started the load, this one just waits for it.
    if (instance->state == Instance::State::unloaded) start_load(*instance, Clock::now());
    const auto give_up = Clock::now() + kAutoloadPatience;
    while (instance != nullptr && instance->state == Instance::State::loading && Clock::now() < give_up) {
      // The lock is let go while sleeping so that other requests can go on. The old pointer can't
      // be trusted after that, so the instance is looked up again.
      lock.unlock();
      std::this_thread::sleep_for(kAutoloadPoll);
      lock.lock();
      instance = find(id);
      if (instance != nullptr) advance(*instance, Clock::now());
    }
    // Covers a failed load, one that was unloaded or evicted meanwhile, a vanished instance and
    // the end of patience.
    if (instance == nullptr || instance->state != Instance::State::loaded) {
      return std::unexpected(server_error("model name=" + name + " failed to load"));
    }
  }
  if (instance->sleeping) {
    instance->sleeping = false;
    log_line("srv  handle_sleep: model '{}' wakes up", id);
  }
  // Counted under the same lock as the state check, so the instance can't fall asleep or be
  // stopped before the lease exists.
  ++instance->active_requests;
  instance->last_used = Clock::now();
  return std::make_unique<ModelLease>(*this, instance->running, instance->generation);
}

}  // namespace stand_in
