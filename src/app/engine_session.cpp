// The session's construction, its claims on model loads, the model state and the status the
// page reads, the engine's client and supervisor, and the stop.
#include "app/engine_session.h"

#include <fmt/format.h>

#include "app/engine_output_hints.h"
#include "bridge/access_guard.h"
#include "common/log.h"
#include "engine/engine_port.h"
#include "engine/server_config.h"
#include "host/app_dir.h"
#include "models/auxiliary_models.h"
#include "system/smart_params.h"

namespace quenlo::app {
namespace {

std::filesystem::path dataDir(const std::filesystem::path& appDir) { return appDir / "data"; }

// Removes every slash at the end, so "host//" becomes "host"; a text of slashes alone ends empty.
std::string withoutTrailingSlashes(std::string address) {
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

// The certificate file counts only in remote mode; a local engine's client ignores it even when it
// is set.
std::shared_ptr<llm::Client> newClient(const config::Config& config, std::string address, std::string apiKey) {
  auto engineClient = std::make_shared<llm::Client>(std::move(address), std::move(apiKey));
  if (config.engine_mode == "remote" && !config.engine_ca_file.empty()) engineClient->TrustCertificate(config.engine_ca_file);
  return engineClient;
}

// A failure is logged and gives an empty key, so the session is still constructed.
std::string newRunKey() {
  auto key = bridge::random_hex(32);
  if (!key) log::error("[engine] no random key for this run: the engine answers without one", {log::err(key.error())});
  return key ? std::move(*key) : std::string();
}

}  // namespace

EngineSession::EngineSession(EngineSessionOptions options)
    : options_(std::move(options)),
      runKey_(newRunKey()),
      engineLines_([this](const std::string& line) { onEngineLine(line); }),
      auxiliaryModels_([this](const models::AuxiliaryModel& model, const std::string& error) {
        reportAuxiliaryModelFailure(model, error);
      }) {}

EngineSession::~EngineSession() {
  (void)stop();
  // Catches a task launched after the wait inside stop().
  tasks_.wait();
}

std::optional<EngineSession::LoadClaim> EngineSession::claim(Claimant who, const std::string& target) {
  auto claimed = gate_.claim(who, target);
  // The load connects to the workers again and names those it cannot reach.
  if (claimed) workers_.newLoad();
  return claimed;
}

// Also receives the session's own console lines, such as the port notice of localEnginePort,
// because they are pushed into the same forwarder.
void EngineSession::onEngineLine(const std::string& line) {
  workers_.noteLostWorker(line);
  emit("server:log", line);
}

void EngineSession::setHardware(system::HardwareInfo hardware) {
  MutexLock lock(mu_);
  shared_.hardware = std::move(hardware);
}

std::optional<system::HardwareInfo> EngineSession::hardware() const {
  MutexLock lock(mu_);
  return shared_.hardware;
}

// Works in three steps so that mu_ is not held while the client and server are built: read the
// shared state under the lock, build without it, publish under it again. In remote mode, or when
// the search found no engine, serverPath stays empty; a client is still kept, but the server is
// null and hasEngine() is false.
void EngineSession::createEngine(const config::Config& config, std::string apiKey) {
  auto modelPath = host::resolve_path(options_.appDir, config.model_path);
  // Without a configured model, the launch parameters are computed for the preset that holds the
  // "default" alias. With no such preset, the resolved empty path stays.
  if (config.model_path.empty()) {
    for (const auto& preset : catalogue_.presets()) {
      if (preset.Alias == "default") modelPath = preset.ModelPath;
    }
  }
  const bool remote = config.engine_mode == "remote";
  // A local engine is reached at the port it is started on, whatever api_base says.
  config::Config launched = config;
  // Written into the copy because both the client's address and the engine's launch configuration
  // read the port from it, so the two agree.
  if (!remote) launched.port = localEnginePort(config);
  const std::string address =
      remote ? withoutTrailingSlashes(config.api_base) : fmt::format("http://127.0.0.1:{}", launched.port);
  // A local engine without a user key is reached with runKey_; a remote one gets the user's key
  // even when it is empty. This copy must be taken before apiKey is moved into the launch
  // configuration below.
  const std::string clientKey = remote || !apiKey.empty() ? apiKey : runKey_;
  system::HardwareInfo hardware;
  std::optional<std::filesystem::path> serverPath;
  {
    MutexLock lock(mu_);
    hardware = shared_.hardware.value_or(system::HardwareInfo{});
    shared_.launchedKey = clientKey;
    // An unset engineChoice means chooseEngine never ran, and the configured path is used as it
    // stands. A choice that is set but holds no engine leaves serverPath empty.
    if (remote) {
      shared_.remote = RemoteLink{.Address = address};
    } else if (!shared_.engineChoice) {
      serverPath = host::resolve_path(options_.appDir, config.llama_server_path);
    } else if (shared_.engineChoice->engine) {
      serverPath = shared_.engineChoice->engine->path;
    }
  }
  // client() takes mu_ itself, so it is called after the block above has released it.
  std::shared_ptr<llm::Client> engineClient = client();
  // An engine chosen after start-up keeps the client the chat service already holds: the port
  // and the key stay those of the run.
  if (!engineClient) engineClient = newClient(config, address, clientKey);
  std::shared_ptr<engine::Server> server;
  if (serverPath) {
    auto launch = engine::BuildServerConfig({.config = launched,
                                             .computed = system::CalculateSmartParams(hardware, modelPath),
                                             .app_dir = options_.appDir,
                                             .server_path = *serverPath,
                                             .api_key = std::move(apiKey),
                                             .run_key = runKey_});
    // Must come before launch is moved into the server.
    workers_.setEngineWorkers(launch.RPCServers);
    server = std::make_shared<engine::Server>(
        std::move(launch), engine::ServerOptions{.timing = options_.serverTiming,
                                                 .engine_record = dataDir(options_.appDir) / "engine.json"});
    server->SetStatus(false, "");
    server->SetOnLog([forwarder = &engineLines_](const std::string& line) { forwarder->push(line); });
  }
  MutexLock lock(mu_);
  // Taken from the client rather than from address, since a client kept from start-up may have
  // been made earlier; replaceClient reuses this value.
  shared_.launchedAddress = engineClient->BaseURL();
  shared_.server = std::move(server);
  shared_.client = std::move(engineClient);
}

// The first call settles the port and later calls return it, even if the configuration has changed
// since. If 8080 is configured but taken and 51234 is chosen, 51234 is stored and both the log and
// the console tell of it. If no free port is found, the configured one is stored and only the
// first warning appears.
int EngineSession::localEnginePort(const config::Config& config) {
  {
    MutexLock lock(mu_);
    if (shared_.enginePort) return *shared_.enginePort;
  }
  const int configured = static_cast<int>(config.port);
  auto chosen = engine::ChooseEnginePort(configured);
  const int port = chosen ? *chosen : configured;
  if (!chosen) log::warn("[engine] no free port found, starting on the configured one", {log::err(chosen.error())});
  if (port != configured) {
    log::warn("[engine] the configured port is taken, the engine uses another", {{"configured", configured}, {"port", port}});
    engineLines_.push(fmt::format("[quenlo] 端口 {} 已被其他程序占用，本次运行引擎使用端口 {}", configured, port));
  }
  MutexLock lock(mu_);
  shared_.enginePort = port;
  return port;
}

// Before createEngine has published an address, the client falls back to api_base and the given
// key.
std::shared_ptr<llm::Client> EngineSession::replaceClient(const config::Config& config, std::string apiKey) {
  // The running engine keeps the address and key it was started with until the program starts
  // again, so a new client speaks to it with those, and keeps the model it has loaded.
  const std::string current = currentModel();
  MutexLock lock(mu_);
  std::string address =
      shared_.launchedAddress.empty() ? withoutTrailingSlashes(config.api_base) : shared_.launchedAddress;
  // Only an unset launchedKey falls back to apiKey; one that is set but empty is still used.
  auto engineClient = newClient(config, std::move(address), shared_.launchedKey.value_or(std::move(apiKey)));
  if (!current.empty()) engineClient->SetCurrentModel(current);
  // Scales are kept per model, so only those of the current model are handed over; without an
  // entry the new client is left as it is.
  if (auto held = shared_.loraScales.find(current); held != shared_.loraScales.end()) {
    engineClient->SetLoraScales(held->second);
  }
  shared_.client = engineClient;
  return engineClient;
}

// The gate closes and the context is cancelled before the wait, so that running loads and watchers
// end early instead of running out their timeouts. A task of tasks_ must not call this, as it
// would wait for itself.
Status EngineSession::stop() {
  gate_.stop();
  ctx_.cancel();
  // The watchers end before the engine stops, so the crash watcher cannot start it again.
  tasks_.wait();
  auto engine = server();
  if (!engine) return {};
  return engine->Stop();
}

void EngineSession::waitForBackgroundTasks() { tasks_.wait(); }

// A caller that needs the name and the ready flag to agree takes one snapshot here, as status()
// does; currentModel() and modelReady() each take their own.
ModelState EngineSession::modelState() const { return gate_.state(); }

std::string EngineSession::currentModel() const { return modelState().current; }

bool EngineSession::modelReady() const { return modelState().ready; }

// While there is no client, only the gate holds the name; replaceClient later reads it from there.
void EngineSession::setCurrentModel(std::string name) {
  gate_.setCurrent(name);
  if (auto engineClient = client()) engineClient->SetCurrentModel(std::move(name));
}

// The returned pointer keeps the server alive for the caller, who can talk to it without holding
// mu_.
std::shared_ptr<engine::Server> EngineSession::server() const {
  MutexLock lock(mu_);
  return shared_.server;
}

bool EngineSession::hasEngine() const { return server() != nullptr; }

std::shared_ptr<llm::Client> EngineSession::client() const {
  MutexLock lock(mu_);
  return shared_.client;
}

std::string EngineSession::engineOutput() const {
  auto engine = server();
  return engine ? engine->LastOutput() : std::string();
}

std::vector<models::ModelPreset> EngineSession::presets() const { return catalogue_.presets(); }

std::map<std::string, std::string> EngineSession::presetRelativePaths() const { return catalogue_.relativePaths(); }

// Falls back to the defaults when no configuration is held yet, so callers such as
// keepAuxiliaryModels can dereference the result without a check.
std::shared_ptr<const config::Config> EngineSession::config() const {
  auto held = options_.config ? options_.config() : nullptr;
  return held ? held : std::make_shared<const config::Config>(config::DefaultConfig());
}

ServerStatus EngineSession::errorStatus(std::string text) {
  ServerStatus status;
  status.Error = std::move(text);
  return status;
}

// Remote mode is answered first, because there is no local server then and the check below would
// report an error. The process part comes from the server and the model part from one snapshot of
// the gate. The model name and capabilities are filled in only while the process runs.
ServerStatus EngineSession::status() {
  if (remoteMode()) return annotated(remoteStatus());
  auto engine = server();
  if (!engine) return annotated(errorStatus("server not initialized"));
  auto status = ProcessPart(engine->Status());
  const ModelState model = modelState();
  if (status.Running) {
    status.Capabilities = capabilities();
    status.CurrentModel = model.current;
  }
  status.ModelReady = model.ready;
  if (model.switching) {
    status.Switching = true;
    status.SwitchingTo = model.switchingTo;
  }
  {
    MutexLock lock(mu_);
    if (shared_.engineChoice) status.Engine = shared_.engineChoice->engine;
  }
  return annotated(std::move(status));
}

// Without a hook, the model is taken to accept text input.
llm::ModelCapabilities EngineSession::capabilities() const {
  return options_.hooks.capabilities ? options_.hooks.capabilities() : llm::ModelCapabilities{.text_input = true};
}

// Sets Running without asking the server, so the caller must already know that the engine is up.
ServerStatus EngineSession::runningStatus() {
  const ModelState model = modelState();
  ServerStatus status;
  status.Running = true;
  status.ModelReady = model.ready;
  status.CurrentModel = model.current;
  status.Capabilities = capabilities();
  return status;
}

// Takes the name from the caller and reports it as ready whatever the gate holds at that moment.
ServerStatus EngineSession::readyStatus(const std::string& name) {
  ServerStatus status;
  status.Running = true;
  status.ModelReady = true;
  status.CurrentModel = name;
  status.Capabilities = capabilities();
  return status;
}

// A failed detection is only logged, so it does not fail the load that asked for it.
void EngineSession::detectModel(const std::string& name, std::string_view failureLog) {
  if (!options_.hooks.detectModel) return;
  if (auto detected = options_.hooks.detectModel(name); !detected) log::warn(failureLog, {log::err(detected.error())});
}

// Without an event sink the event is dropped.
void EngineSession::emit(std::string_view name, nlohmann::ordered_json payload) {
  if (options_.events) options_.events->emit(name, payload);
}

// Annotates the status just as status() does, so pushed and requested statuses carry the same
// extra fields.
void EngineSession::emitStatus(const ServerStatus& status) {
  emit("server:status", nlohmann::ordered_json(annotated(status)));
}

void EngineSession::emitSwitchProgress(nlohmann::ordered_json progress) {
  emit("server:switchProgress", std::move(progress));
}

void EngineSession::keepAuxiliaryModels(const Context& ctx) {
  auto engineClient = client();
  if (!engineClient) return;
  auxiliaryModels_.check(ctx, *engineClient, models::AuxiliaryModels(*config()), currentModel());
}

// The keeper forgets its record first, so the check launched below starts afresh. Remote mode
// skips the reload but still runs the check. The check is launched even when the reload failed,
// and the caller gets the reload's result without waiting for the check.
Status EngineSession::auxiliaryModelsChanged() {
  auxiliaryModels_.forget();
  if (!hasEngine() && !remoteMode()) return {};
  Status reloaded = remoteMode() ? Status{} : reloadModels();
  tasks_.launch("auxiliary models", [this] { keepAuxiliaryModels(ctx_); });
  return reloaded;
}

// The engine's own reason, when its output has one, follows the failure.
void EngineSession::reportAuxiliaryModelFailure(const models::AuxiliaryModel& model, const std::string& failure) {
  const std::string error = WithHint(failure, EngineErrorHint(engineOutput()));
  // The message depends on what is lost: without the reranker, search goes on unranked, while
  // without the embedding model, uploads and search stop. Any role other than reranker is worded
  // as embedding.
  const bool reranker = model.role == models::AuxiliaryRole::reranker;
  const std::string message =
      reranker ? fmt::format("重排序模型 {} 无法加载：{}。知识库检索结果将不经重排序。", model.id, error)
               : fmt::format("嵌入模型 {} 无法加载：{}。知识库的上传和检索暂不可用。", model.id, error);
  emit("server:auxiliaryModelFailed",
       {{"model", model.id}, {"role", models::RoleName(model.role)}, {"error", error}, {"message", message}});
}

}  // namespace quenlo::app
