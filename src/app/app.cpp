// The application object's construction, its handlers' method blocks, what the engine session
// asks of it around a model change, and the small helpers start-up uses.
#include "app/app.h"

#include <cstdlib>

#include "common/log.h"
#include "rag/embedder.h"

namespace quenlo::app {
namespace {

std::string environmentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // getenv gives null for an unset name, and building a std::string from null is undefined, so
  // unset and empty both come back as "".
  return value ? value : "";
}

}  // namespace

// Members are initialised in the order the class declares them, not the order listed here, so
// options_ has to be declared before the members that read it. The lambdas capture this, which
// ties them to the object's address. options_.desktop is dereferenced and must not be null,
// whereas options_.events may be, as emit() checks it. modelHooks() is called while the object is
// half built; it only packs lambdas and reads no other member until one of them runs.
App::App(AppOptions options)
    : options_(std::move(options)),
      session_(std::make_unique<EngineSession>(EngineSessionOptions{.appDir = options_.appDir,
                                                                    .events = options_.events,
                                                                    .config = [this] { return config_.get(); },
                                                                    .hooks = modelHooks(),
                                                                    .serverTiming = options_.serverTiming,
                                                                    .timing = options_.engineTiming})),
      chat_({.running = running_,
             .engine = *session_,
             .uploads = uploads_,
             .desktop = *options_.desktop,
             .events = options_.events,
             .ctx = appCtx_}),
      knowledge_({.running = running_,
                  .engine = *session_,
                  .config = config_,
                  .uploads = uploads_,
                  .events = options_.events,
                  .ctx = appCtx_}),
      settings_({.config = config_,
                 .engine = *session_,
                 .running = running_,
                 .desktop = *options_.desktop,
                 .environment = [this](const std::string& name) { return environment(name); },
                 .shownImages = shownImages_}),
      setup_({.config = config_,
              .engine = *session_,
              .running = running_,
              .appDir = options_.appDir,
              .runEngine = [this] { tasks_.launch("engine start-up", [this] { session_->run(); }); }}),
      engineMethods_({.engine = *session_,
                      .running = running_,
                      .config = config_,
                      .desktop = *options_.desktop,
                      .appDir = options_.appDir,
                      .ctx = appCtx_}),
      window_({.config = config_,
               .desktop = *options_.desktop,
               .gracefulExit = [this] { GracefulExit(); },
               .prepareShutdown = [this] { PrepareShutdown(); }}),
      modelHub_({.config = config_,
                 .engine = *session_,
                 .running = running_,
                 .appDir = options_.appDir,
                 .events = options_.events,
                 .ctx = appCtx_}),
      mcp_({.running = running_, .appDir = options_.appDir, .events = options_.events}) {
  // Before the bridge serves: what an earlier run left in the spool goes.
  if (auto prepared = uploads_.prepare(); !prepared) {
    // A failure is only logged and construction carries on, so the application still comes up when
    // the upload folder cannot be prepared.
    log::error("[bridge] upload folder unusable", {log::err(prepared.error())});
  }
}

// The shared context is cancelled first, so work that watches it can start ending before the
// separate stops below.
App::~App() {
  appCtx_.cancel();
  modelHub_.stopDownloads();
  mcp_.stop();
  (void)session_->stop();
  // Comes last because a task may still be inside session_->run(): waiting before the session is
  // told to stop could block for as long as the engine runs. It also has to finish before the
  // members are destroyed, since the tasks use them through this.
  tasks_.wait();
}

void App::registerMethods(bridge::Dispatcher& dispatcher) {
  chat_.registerMethods(dispatcher);
  engineMethods_.registerMethods(dispatcher);
  settings_.registerMethods(dispatcher);
  setup_.registerMethods(dispatcher);
  knowledge_.registerMethods(dispatcher);
  window_.registerMethods(dispatcher);
  modelHub_.registerMethods(dispatcher);
  mcp_.registerMethods(dispatcher);
}

// Each hook that needs running_ looks it up when called, not when built, because it can be null at
// either time. With nothing running, stopping answers, passing on props and announcing a switch do
// nothing.
ModelHooks App::modelHooks() {
  return {.stopAnswers = [this] {
            if (const Running* running = running_.get()) running->service.StopGeneration();
          },
          .detectModel = [this](const std::string& model) -> Status {
            if (const Running* running = running_.get()) return running->service.DetectModelArchitectureForModel(model);
            return {};
          },
          .modelProps = [this](llm::ServerProps props) {
            if (const Running* running = running_.get()) running->service.SetCachedProps(std::move(props));
          },
          .capabilities = [this] {
            const Running* running = running_.get();
            // Without running services the engine session is told of text input alone, with the
            // other capabilities left at their defaults.
            return running ? running->service.GetModelCapabilities() : llm::ModelCapabilities{.text_input = true};
          },
          .modelSwitched = [this](const std::string& model) {
            const Running* running = running_.get();
            if (!running) return;
            // The embedder follows the chat model only while no embedding model is configured.
            // Switching to "b" with an empty embedding_model sets the embedder to "b"; with "e"
            // configured the embedder is left alone. The detected name becomes "b" in both cases.
            if (running->engineEmbedder && config_.current().embedding_model.empty()) running->engineEmbedder->SetModel(model);
            running->service.SetDetectedModelName(model);
          },
          .saveModelPath = [this](const std::string& relativePath) {
            // The path is stored as received, and the outcome of the change goes back to the
            // engine session, which can see a failed save.
            return config_.change([&](config::Config& config) { config.model_path = relativePath; });
          }};
}

bool App::showsLocalImage(const std::filesystem::path& realPath) const {
  const auto config = config_.get();
  // Refuses every image while there is no configuration. The local copy makes the null check and
  // the lookup use the same configuration, even if it is replaced in between.
  return config && shownImages_.allows(realPath, *config);
}

void App::emit(std::string_view name, nlohmann::ordered_json payload) {
  if (options_.events) options_.events->emit(name, payload);
}

std::string App::environment(const std::string& name) const {
  // A supplied getenv replaces the process environment entirely: a name it answers with an empty
  // string is not looked up again in the real one.
  return options_.getenv ? options_.getenv(name) : environmentValue(name);
}

}  // namespace quenlo::app
