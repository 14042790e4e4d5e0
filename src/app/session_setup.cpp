// What the program needs before it can chat at all: an engine build to run and at least one
// model. The engine is chosen once at start-up (the configured one, else one found on this
// computer) or later from the first-run guide; what is missing shows in every status as `setup`
// with a plain text, so the page can leave its splash and guide the user.
#include <fmt/format.h>

#include "app/engine_session.h"
#include "common/log.h"
#include "engine/engine_build.h"
#include "host/app_dir.h"

namespace quenlo::app {
namespace {

namespace fs = std::filesystem;

// The engine build Quenlo started, when it is under way or failed (with its log); empty
// otherwise.
std::string engineBuildText(const std::optional<engine::EngineBuildRecord>& build) {
  if (!build) return "";
  if (build->state == "building") {
    return fmt::format("正在编译推理引擎 llama.cpp {}（{}），完成后重新启动 Quenlo；进度见日志 {}", build->tag, build->backend, build->log);
  }
  if (build->state == "failed") {
    return fmt::format("推理引擎 llama.cpp {}（{}）编译失败，详见日志 {}；可运行 make engine 重试", build->tag, build->backend, build->log);
  }
  return "";
}

// Why no engine runs: the build Quenlo started, else none found, with the command that builds one.
std::string noEngineText(const fs::path& appDir, const std::optional<engine::EngineBuildRecord>& build) {
  if (auto building = engineBuildText(build); !building.empty()) return building;
  return fmt::format("未找到推理引擎 llama-server：运行 make engine 可从源码编译（约 15–25 分钟），或安装 llama.cpp，或将 llama-server 复制到 {}",
                     (appDir / "runtime").string());
}

// An engine this program built answers --version without its release (a build from a source
// archive has no git history); its record names it.
void nameBuiltEngine(engine::FoundEngine& found, const fs::path& appDir) {
  const fs::path runtime = appDir / "runtime";
  std::error_code error;
  if (!fs::equivalent(found.path, runtime / "llama-server", error) || error) return;
  auto build = engine::ReadEngineBuildRecord(runtime);
  if (build && build->state == "built") found.version = fmt::format("llama.cpp {}（{}，Quenlo 编译）· {}", build->tag, build->backend, found.version);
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
    nameBuiltEngine(*choice.engine, options_.appDir);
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
  SetupState state{.engine_build = engine::ReadEngineBuildRecord(options_.appDir / "runtime"),
                   .runtime_dir = (options_.appDir / "runtime").string(),
                   .models_dir = (options_.appDir / "models").string(),
                   .model_dirs = held->model_dirs,
                   .model_count = catalogue_.presets().size(),
                   .notes = catalogue_.notes()};
  MutexLock lock(mu_);
  if (shared_.engineChoice) {
    state.engine = shared_.engineChoice->engine;
    // A build of Quenlo's own under way or failed says more than the configured file's absence.
    const std::string& configuredProblem = shared_.engineChoice->configuredProblem;
    if (!state.engine) {
      state.engine_problem = engineBuildText(state.engine_build);
      if (state.engine_problem.empty()) {
        state.engine_problem = configuredProblem.empty() ? noEngineText(options_.appDir, state.engine_build) : configuredProblem;
      }
    }
  }
  return state;
}

ServerStatus EngineSession::annotated(ServerStatus status) const {
  status.RPCUnreachable = workers_.unreachable();
  if (!status.RPCUnreachable.empty() && !status.ModelReady && status.Error.empty()) {
    status.Error = workers_.unreachableText();
  }
  const bool noModels = catalogue_.empty();
  bool noEngine = false;
  {
    MutexLock lock(mu_);
    status.Remote = shared_.remote;
    if (!shared_.engineChoice || status.ModelReady) return status;
    noEngine = !shared_.engineChoice->engine;
  }
  // Read only while no engine runs, and without the lock: it is a file.
  if (noEngine) {
    status.Setup = "no_engine";
    status.Error = noEngineText(options_.appDir, engine::ReadEngineBuildRecord(options_.appDir / "runtime"));
  } else if (noModels) {
    status.Setup = "no_models";
    status.Error = noModelsText(options_.appDir);
  }
  return status;
}

// `chooseDefaultModel` makes its choice the current model before the task is launched, so a later
// call stops at the first test even if the load has not begun. If the claim is not granted, the
// task ends without loading.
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
