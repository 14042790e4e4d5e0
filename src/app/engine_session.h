// The one owner of the engine and the loaded model. It composes the parts that each keep one
// concern under a lock of their own:
//   ModelLoadGate    who may load a model now, and the model state the page sees;
//   PresetCatalogue  the models the engine is told about, and the preset file;
//   RPCWorkerWatch   the RPC workers the engine cannot reach;
//   AuxiliaryModelKeeper  the reranker and embedding model kept loaded beside the chat model;
// and keeps itself the engine's supervisor, the client that speaks to it, remote mode, the
// engine build in use, the hardware record and the user's LoRA scales (`Shared`).
//
// Every load of a model runs under a claim of the gate (model_load_gate.h), and every step of it
// — the request, the wait, the properties, a rollback, the LoRA reset — under that claim's
// context, so a stronger load that takes over (the reload after an engine restart) ends it at
// once.
//
// Setup: the engine build is chosen once (`chooseEngine`: the configured one, else one found on
// this computer), or later by the user (`adoptEngine`) while none was found. While there is no
// engine or no model, every status carries `setup` and a plain error text; the state is derived
// from the chosen engine and the preset list, never kept as a flag of its own.
//
// Threads: the public members may be called from any thread. `run` blocks its caller (the
// start-up task); the crash watcher and the router monitor run on tasks of their own from the
// moment the engine answers, and the reload after a restart on a task of its own, so the crash
// watcher goes on watching while it waits. No lock is held across engine I/O, a model load or
// an event. `stop` cancels every load and watcher first; after it nothing starts the engine
// again.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/auxiliary_model_keeper.h"
#include "app/guard_texts.h"
#include "app/line_forwarder.h"
#include "app/load_failure.h"
#include "app/model_load_gate.h"
#include "app/model_types.h"
#include "app/preset_catalogue.h"
#include "app/rpc_worker_watch.h"
#include "app/server_status.h"
#include "chat/event_sink.h"
#include "common/context.h"
#include "common/tasks.h"
#include "common/thread_annotations.h"
#include "config/config.h"
#include "engine/engine_discovery.h"
#include "engine/server_process.h"
#include "llm/client.h"
#include "models/model_preset.h"
#include "system/hardware.h"

namespace quenlo::app {

inline constexpr std::string_view kSwitchBusy = "正在切换模型中，请稍候。";

// Waits of the engine's start-up and of model loads; tests shrink them.
struct EngineTiming {
  std::chrono::milliseconds readyTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds defaultLoadWait{std::chrono::minutes(5)};
  std::chrono::milliseconds backgroundLoadWait{std::chrono::minutes(10)};
  std::chrono::milliseconds restartLoadWait{std::chrono::minutes(2)};
  std::chrono::milliseconds monitorInterval{std::chrono::seconds(5)};
  // A remote engine that does not answer is probed again after these pauses, doubled each time.
  std::chrono::milliseconds remoteRetryFirst{std::chrono::seconds(1)};
  std::chrono::milliseconds remoteRetryMax{std::chrono::seconds(30)};
  std::chrono::milliseconds mmprojRetryPause{std::chrono::seconds(2)};
  // A switch waits for the new model by its file size: perGiB of the file, within min and max;
  // unknownSize when the size cannot be read.
  std::chrono::milliseconds switchLoadWaitMin{std::chrono::seconds(180)};
  std::chrono::milliseconds switchLoadWaitMax{std::chrono::seconds(600)};
  std::chrono::milliseconds switchLoadWaitPerGiB{std::chrono::seconds(30)};
  std::chrono::milliseconds switchLoadWaitUnknownSize{std::chrono::seconds(300)};
  std::chrono::milliseconds propsDeadline{std::chrono::seconds(15)};
  std::chrono::milliseconds rollbackWait{std::chrono::seconds(30)};
  std::chrono::milliseconds loraResetDeadline{std::chrono::seconds(5)};
  // After a failed load: the pause between looks at the engine's output until it stops growing.
  std::chrono::milliseconds outputSettlePause{50};
  // The polls of every wait for a model load, at start-up and while switching.
  llm::WaitTiming loadPolls;
};

// What the rest of the program does around a model change. Every hook may be left empty.
struct ModelHooks {
  // Before a switch: the running answer stops.
  std::function<void()> stopAnswers;
  // After a model answers: learn what it can do (reasoning, tools, media).
  std::function<Status(const std::string& model)> detectModel;
  // The engine's properties of a model a switch just loaded.
  std::function<void(llm::ServerProps props)> modelProps;
  std::function<llm::ModelCapabilities()> capabilities;
  // A switch made `model` the current one: chat requests and embeddings follow it.
  std::function<void(const std::string& model)> modelSwitched;
  // Keeps the switched model's path (relative to the application folder) for the next start.
  std::function<Status(const std::string& relativePath)> saveModelPath;
};

struct EngineSessionOptions {
  std::filesystem::path appDir;
  std::shared_ptr<chat::EventSink> events;
  // The held configuration; nullptr before start-up has loaded it.
  std::function<std::shared_ptr<const config::Config>()> config;
  ModelHooks hooks;
  engine::ServerTiming serverTiming;
  EngineTiming timing;
};

class EngineSession {
 public:
  explicit EngineSession(EngineSessionOptions options);
  ~EngineSession();
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;

  // Start-up, in this order (engine_session.cpp, session_setup.cpp, session_startup.cpp).
  void setHardware(system::HardwareInfo hardware);
  std::optional<system::HardwareInfo> hardware() const;
  // The engine build to run: the configured one when it works, else one found on this computer.
  // Without this step createEngine runs the configured path as it stands.
  void chooseEngine();
  // Scans the models folder and writes the preset file the engine reads. `runningDefault`
  // names the model that holds the "default" alias in a running engine.
  Status generatePresetFile(const std::string& runningDefault = {});
  // The client and the supervisor; `apiKey` is the key the engine is started with and keeps.
  void createEngine(const config::Config& config, std::string apiKey);
  // Starts the engine, its watchers and the default model; returns after the default model's
  // first wait (a longer load goes on in the background). Without an engine or a model it only
  // tells the page what is missing.
  void run();
  // The user picked an engine while none was found: it is created (the caller then runs it).
  // False when an engine is already in use.
  bool adoptEngine(engine::FoundEngine engine, const config::Config& config, std::string apiKey);
  // What the first-run guide shows: the engine, why there is none, the models and folders.
  SetupState setupState() const;
  // Remote mode (session_remote.cpp): the engine at api_base, never started here. Operations
  // on the local engine's process, files or hardware fail with a text naming them.
  bool remoteMode() const;
  Status requireLocalEngine(std::string_view operation) const;
  // RPC workers (session_rpc.cpp): an engine held back at start because a worker did not answer
  // is created without the workers (the caller then runs it). Refused once an engine runs.
  Status dropRPCWorkers(const config::Config& config, std::string apiKey);
  // Cancels every load and watcher, then stops the engine. Idempotent.
  Status stop();
  void waitForBackgroundTasks();

  ModelState modelState() const;
  std::string currentModel() const;
  bool modelReady() const;
  ServerStatus status();
  std::string engineOutput() const;
  bool hasEngine() const;
  std::shared_ptr<llm::Client> client() const;
  // A new client for a changed configuration; it speaks to the running engine with the address
  // and key that engine was started with. `apiKey` serves before the engine exists.
  std::shared_ptr<llm::Client> replaceClient(const config::Config& config, std::string apiKey);
  std::vector<models::ModelPreset> presets() const;
  std::map<std::string, std::string> presetRelativePaths() const;

  // The page's model methods (session_switch.cpp, session_models.cpp).
  SwitchResult switchModel(const std::string& name);
  Status reloadModels();
  // The reranker or the embedding model in the settings changed: the preset file is written
  // again and re-read by the engine, so the model loads in its role (reranking, embedding)
  // without a restart, and the models kept beside the chat model are checked at once.
  Status auxiliaryModelsChanged();
  // After the model list grew from nothing: the default model loads in the background.
  void loadDefaultModelIfNoneChosen();
  Status deleteModel(const std::string& name);
  Result<std::vector<ModelOption>> availableModels();

  // The page's engine methods that only forward to the engine (session_methods.cpp).
  Result<int64_t> countTokens(const std::vector<llm::ChatMessage>& messages);
  Result<std::vector<int64_t>> tokenize(const std::string& text);
  Result<std::string> applyTemplate(const std::vector<llm::ChatMessage>& messages);
  Result<std::vector<llm::LoraAdapter>> loraAdapters();
  Status setLoraAdapters(const std::vector<llm::LoraAdapter>& adapters);
  Result<std::vector<llm::SlotInfo>> slots();
  Status saveSlot(int64_t slot);
  Status restoreSlot(int64_t slot);

 private:
  friend class AppTestAccess;
  using LoadClaim = ModelLoadGate::Claim;

  // What the session keeps itself; the parts above keep the rest.
  struct Shared {
    std::shared_ptr<engine::Server> server;
    std::shared_ptr<llm::Client> client;
    std::string launchedAddress;
    std::optional<std::string> launchedKey;
    // The local engine's port for this run, chosen at its first launch.
    std::optional<int> enginePort;
    // Unset until the engine was looked for; then the engine in use, or why there is none.
    std::optional<engine::EngineChoice> engineChoice;
    std::optional<RemoteLink> remote;  // set in remote mode
    std::optional<system::HardwareInfo> hardware;
    // The adapter scales the user set, per model: the engine starts every adapter at 0 and the
    // client is replaced on every settings save, so neither can be asked for them.
    std::map<std::string, std::vector<llm::LoraScale>> loraScales;
  };

  // A claim of the gate; a new load also forgets the workers the last one left out.
  std::optional<LoadClaim> claim(Claimant who, const std::string& target);
  bool stopRequested() const { return gate_.stopped(); }
  void setCurrentModel(std::string name);
  void setReady(bool ready) { gate_.setReady(ready); }
  // A status that carries only an error text for the page.
  static ServerStatus errorStatus(std::string text);
  std::shared_ptr<engine::Server> server() const;
  std::shared_ptr<const config::Config> config() const;
  // The local engine's port: the configured one while it is free at the first launch, else one
  // the system picks (told in the console); the same for the rest of the run.
  int localEnginePort(const config::Config& config);
  void emit(std::string_view name, nlohmann::ordered_json payload);
  void emitStatus(const ServerStatus& status);
  // `status` with the remote link, and what keeps the program from chatting (setup, error)
  // when anything does.
  ServerStatus annotated(ServerStatus status) const;
  // A line of the engine's output: the page's console, and a worker the engine left out.
  void onEngineLine(const std::string& line);

  // RPC workers (session_rpc.cpp): the workers' free memory, as the engine lists their devices,
  // joins the hardware record and the engine's launch is built again with it. False when there
  // is nothing to count.
  bool countWorkerMemory(const engine::Server& engine);

  // Remote mode (session_remote.cpp).
  void runRemote();
  void watchRemote();
  RemoteLink remoteLink() const;
  bool connectRemote(const llm::Client& engineClient);
  void adoptRemoteModels(const std::vector<llm::ListedModel>& listed);
  void loseRemote();
  Status reloadRemoteModels();
  ServerStatus remoteStatus();
  void emitSwitchProgress(nlohmann::ordered_json progress);
  llm::ModelCapabilities capabilities() const;
  void detectModel(const std::string& name, std::string_view failureLog);
  ServerStatus runningStatus();
  ServerStatus readyStatus(const std::string& name);

  // Start-up and watchers (session_startup.cpp).
  bool startEngine(const std::shared_ptr<engine::Server>& server);
  void startWatchers(const std::shared_ptr<engine::Server>& server);
  std::string chooseDefaultModel();
  void loadDefaultModel(LoadClaim claim, const std::string& name);
  void backgroundWait(const LoadClaim& claim, const std::string& name);
  bool tryReloadWithoutMmproj(const LoadClaim& claim, const std::string& name);
  void onWatchStatus(ServerStatus status);
  void onEngineRestart();
  void reloadAfterRestart(LoadClaim claim);
  void routerMonitor(const Context& ctx);
  struct ReloadTexts;
  bool reloadModel(const LoadClaim& claim, const std::string& name, const ReloadTexts& texts);
  void reloadCrashedModel(const LoadClaim& claim, const std::string& name);
  void keepAuxiliaryModels(const Context& ctx);
  void reportAuxiliaryModelFailure(const models::AuxiliaryModel& model, const std::string& error);
  Status waitForModel(const LoadClaim& claim, const std::string& name, std::chrono::milliseconds timeout,
                      bool reportProgress);
  // Why a load failed: the engine's lost process and a cancelled claim come before the error.
  static LoadFailure::Kind failureKind(const LoadClaim& claim, const Error& error);

  // Switching (session_switch.cpp).
  SwitchResult switchModel(LoadClaim& claim, const std::string& name);
  // A failed load as the user reads it: the out-of-memory explanation when the engine's output
  // shows one, else `text` with the engine's hint. The engine's reasons come through its own
  // pipe and may still be on the way when the failure is seen, so the output settles first.
  LoadFailure explainFailure(const LoadClaim& claim, LoadFailure failure);
  void waitForEngineOutputToSettle(const Context& ctx);
  std::chrono::milliseconds loadTimeout(const std::string& name) const;
  std::string vramPreCheck(const std::string& name);
  std::string specTypeCompatCheck(const std::string& name);
  void warnBeforeSwitch(const std::string& name);
  std::string switchPrepare(const std::string& name);
  // The engine keeps room for the auxiliary models beside the chat model, so with one chat model
  // at a time it would hold the previous one too, or evict the least recently used, which may be
  // the reranker: the previous chat model is unloaded before the next one loads.
  void unloadReplacedModel(const Context& ctx, const std::string& previous, const std::string& next);
  // Loaded already before the request, or the failure.
  std::expected<bool, LoadFailure> switchLoadModel(const LoadClaim& claim, const std::string& name);
  void switchWaitReady(const LoadClaim& claim, const std::string& name);
  SwitchResult switchFinalize(const LoadClaim& claim, const std::string& name, const std::string& previous);
  void saveSwitchedModelPath(const std::string& name);
  // The user's scales for `name` when they were set, else every adapter at 0.
  void applyLoraScales(const LoadClaim& claim, const std::string& name);
  void resetLoraScales(const Context& ctx);
  SwitchResult handleSwitchFailure(const LoadClaim& claim, const std::string& name, const std::string& previous,
                                   const LoadFailure& failure);
  bool restorePreviousModel(const LoadClaim& claim, const std::string& previous, const std::string& failure);

  // Models (session_models.cpp).
  // The model holding the "default" alias in a running instance: the engine refuses a preset
  // file that gives the alias to another model while that one runs.
  std::string runningDefault(const llm::Client& engineClient) const;
  // Has the engine re-read the preset file; when it refuses, `before` goes back and is read
  // again, so the engine keeps serving the list it had. The refusal is returned.
  Status reloadPresetFile(const llm::Client& engineClient, const PresetCatalogue::Snapshot& before);
  bool regeneratePresetWithoutMmproj(const std::string& modelName);
  void switchAwayFromDeletedModel(LoadClaim claim);
  Status slotAction(int64_t slot, bool save);

  // Destroyed in the reverse order: the engine (in shared_) goes before the line forwarder its
  // output reader feeds, and the forwarder before the worker watch its lines reach.
  const EngineSessionOptions options_;
  // The local engine's key when the user set none; empty only when no random bytes could be had.
  const std::string runKey_;
  const Context ctx_ = Context::background().with_cancel();
  RPCWorkerWatch workers_;
  LineForwarder engineLines_;
  ModelLoadGate gate_{ctx_};
  PresetCatalogue catalogue_{options_.appDir};

  mutable Mutex mu_;
  Shared shared_ GUARDED_BY(mu_);

  AuxiliaryModelKeeper auxiliaryModels_;
  TaskGroup tasks_;  // last: joins the watchers and background loads before the members above go
};

}  // namespace quenlo::app
