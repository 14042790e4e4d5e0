// What the program needs before it can chat at all: an engine build to run and at least one
// model. The engine is chosen once at start-up (the configured one, else one found on this
// computer) or later from the first-run guide; what is missing shows in every status as `setup`
// with a plain text, so the page can leave its splash and guide the user.
#include <fmt/format.h>

#include "app/engine_session.h"
#include "common/log.h"
#include "host/app_dir.h"

namespace quenlo::app {
namespace {

namespace fs = std::filesystem;

std::string noEngineText(const fs::path& appDir) {
  return fmt::format("未找到推理引擎 llama-server：请安装 llama.cpp，或将 llama-server 复制到 {}",
                     (appDir / "runtime").string());
}

std::string noModelsText(const fs::path& appDir) {
  return fmt::format("没有找到模型：请将 GGUF 模型文件复制到 {}，或在设置中添加模型文件夹",
                     (appDir / "models").string());
}

}  // namespace

void EngineSession::chooseEngine() {
  const fs::path configured = host::resolve_path(options_.appDir, config()->llama_server_path);
  engine::EngineChoice choice = engine::ChooseEngine(engine::EngineSearchFromEnvironment(configured));
  if (!choice.configuredProblem.empty()) {
    log::warn("[engine] the configured engine cannot be used", {{"reason", choice.configuredProblem}});
  }
  if (choice.engine) {
    log::info("[engine] using engine", {{"path", choice.engine->path.string()},
                                        {"version", choice.engine->version},
                                        {"origin", engine::EngineOriginName(choice.engine->origin)}});
  } else {
    log::error("[engine] no working llama-server found (setting, PATH, llama.cpp build folders)",
               {{"configured", configured.string()}});
  }
  MutexLock lock(mu_);
  shared_.engineChoice = std::move(choice);
}

bool EngineSession::adoptEngine(engine::FoundEngine engine, const config::Config& config, std::string apiKey) {
  if (stopRequested()) return false;
  {
    MutexLock lock(mu_);
    const bool haveEngine = shared_.engineChoice && shared_.engineChoice->engine;
    if (haveEngine || shared_.server) return false;
    log::info("[engine] using engine chosen by the user",
              {{"path", engine.path.string()}, {"version", engine.version}});
    shared_.engineChoice = engine::EngineChoice{.engine = std::move(engine)};
  }
  createEngine(config, std::move(apiKey));
  return true;
}

SetupState EngineSession::setupState() const {
  const auto held = config();
  SetupState state{.runtime_dir = (options_.appDir / "runtime").string(),
                   .models_dir = (options_.appDir / "models").string(),
                   .model_dirs = held->model_dirs,
                   .model_count = catalogue_.presets().size(),
                   .notes = catalogue_.notes()};
  MutexLock lock(mu_);
  if (shared_.engineChoice) {
    state.engine = shared_.engineChoice->engine;
    state.engine_problem = state.engine ? "" : shared_.engineChoice->configuredProblem;
    if (!state.engine && state.engine_problem.empty()) state.engine_problem = noEngineText(options_.appDir);
  }
  return state;
}

ServerStatus EngineSession::annotated(ServerStatus status) const {
  status.RPCUnreachable = workers_.unreachable();
  if (!status.RPCUnreachable.empty() && !status.ModelReady && status.Error.empty()) {
    status.Error = workers_.unreachableText();
  }
  const bool noModels = catalogue_.empty();
  MutexLock lock(mu_);
  status.Remote = shared_.remote;
  if (!shared_.engineChoice || status.ModelReady) return status;
  if (!shared_.engineChoice->engine) {
    status.Setup = "no_engine";
    status.Error = noEngineText(options_.appDir);
  } else if (noModels) {
    status.Setup = "no_models";
    status.Error = noModelsText(options_.appDir);
  }
  return status;
}

void EngineSession::loadDefaultModelIfNoneChosen() {
  if (!currentModel().empty() || !hasEngine()) return;
  const std::string name = chooseDefaultModel();
  if (name.empty()) return;
  tasks_.launch("load the first model", [this, name] {
    detectModel(name, "detect model architecture failed");
    if (auto claimed = claim(Claimant::defaultLoad, name)) loadDefaultModel(std::move(*claimed), name);
  });
}

}  // namespace quenlo::app
