// Bringing the engine up at start: start the process, wait for it, load the default model and
// watch it — the crash watcher restarts the process, the router monitor reloads a model whose
// instance died. Also the engine's status as the page asks for it.
#include <fmt/format.h>

#include "app/app.h"
#include "app/engine_replies.h"
#include "common/log.h"
#include "common/utf8.h"
#include "host/app_dir.h"
#include "llm/router_types.h"

namespace quenlo::app {

bool isAlreadyRunningError(const Error& error) {
  auto text = utf8::to_lower(error.message());
  return text.find("already running") != std::string::npos || text.find("already loaded") != std::string::npos;
}

llm::ServerStatus errorStatus(std::string text) {
  llm::ServerStatus status;
  status.Error = std::move(text);
  return status;
}

namespace {

constexpr int kMaxMonitorReloads = 3;

std::string progressStage(const std::string& status) {
  if (status == "failed") return "failed";
  if (status == "loaded" || status == "sleeping") return "waiting";
  if (status == "unloaded") return "retrying";
  return "loading";
}

}  // namespace

std::vector<std::string> App::validatePaths() {
  std::vector<std::string> missing;
  auto config = getConfig();
  auto engine = host::resolve_path(appDir_, config->llama_server_path);
  std::error_code ec;
  if (!std::filesystem::exists(engine, ec)) missing.push_back(fmt::format("引擎程序: {}", engine.string()));
  if (!std::filesystem::is_directory(appDir_ / "models", ec)) {
    missing.push_back(fmt::format("模型目录: {}", (appDir_ / "models").string()));
  }
  if (!std::filesystem::is_directory(appDir_ / "runtime", ec)) {
    missing.push_back(fmt::format("运行时目录: {}", (appDir_ / "runtime").string()));
  }
  return missing;
}

llm::ServerStatus App::GetServerStatus() {
  std::shared_ptr<llm::Server> server;
  {
    std::lock_guard lock(serverMu_);
    server = server_;
  }
  if (!server) return errorStatus("server not initialized");
  auto status = server->Status();
  if (status.Running) {
    if (service_) status.Capabilities = service_->GetModelCapabilities();
    status.CurrentModel = currentModel();
  }
  status.ModelReady = serverReady_;
  if (isSwitching_) {
    status.Switching = true;
    std::shared_lock lock(switchingToMu_);
    status.SwitchingTo = switchingTo_;
  }
  return status;
}

llm::ServerStatus App::runningStatus() {
  llm::ServerStatus status;
  status.Running = true;
  status.ModelReady = serverReady_;
  status.CurrentModel = currentModel();
  status.Capabilities = service_ ? service_->GetModelCapabilities() : llm::ModelCapabilities{.text_input = true};
  return status;
}

void App::sendSwitchSuccess() {
  auto status = runningStatus();
  status.ModelReady = true;
  emitStatus(status);
}

void App::keepAuxiliaryModels(const Context& ctx) {
  auto engineClient = client();
  if (!engineClient) return;
  auxiliaryModels_.check(ctx, *engineClient, llm::AuxiliaryModels(*getConfig()), currentModel());
}

void App::reportAuxiliaryModelFailure(const llm::AuxiliaryModel& model, const std::string& error) {
  const bool reranker = model.role == llm::AuxiliaryRole::reranker;
  const std::string message =
      reranker ? fmt::format("重排序模型 {} 无法加载：{}。知识库检索结果将不经重排序。", model.id, error)
               : fmt::format("嵌入模型 {} 无法加载：{}。知识库的上传和检索暂不可用。", model.id, error);
  emit("server:auxiliaryModelFailed",
       {{"model", model.id}, {"role", llm::RoleName(model.role)}, {"error", error}, {"message", message}});
}

void App::detectModel(std::string_view failureLog) {
  if (auto detected = service_->DetectModelArchitectureForModel(currentModel()); !detected) {
    log::warn(failureLog, {log::err(detected.error())});
  }
}

Status App::waitForModel(const Context& ctx, const std::string& name, std::chrono::milliseconds timeout,
                         bool reportProgress, const std::function<bool()>& wanted) {
  auto engineClient = client();
  if (!engineClient) return fail(std::string(kNoClient));
  auto waitCtx = ctx.with_cancel();
  llm::WaitOptions options{.timing = options_.engineTiming.loadPolls};
  if (!reportProgress && !wanted) return engineClient->WaitForModelLoaded(ctx, name, timeout, options);
  options.progress = [&, last = std::string()](int polls, const std::string& status) mutable {
    if (wanted && !wanted()) {
      waitCtx.cancel();
      return;
    }
    if (!reportProgress || (polls % 5 != 1 && status == last)) return;
    last = status;
    emitSwitchProgress({{"stage", progressStage(status)}, {"targetModel", name}});
  };
  return engineClient->WaitForModelLoaded(waitCtx, name, timeout, options);
}

// Asks the engine to load `name`; an "already running" answer counts as accepted.
static Status requestLoad(llm::Client& client, const Context& ctx, const std::string& name, std::string_view alreadyLog) {
  auto requested = client.LoadModel(ctx, name);
  if (requested) return {};
  if (isAlreadyRunningError(requested.error())) {
    log::info(alreadyLog, {{"model", name}});
    return {};
  }
  return requested;
}

void App::startServerAndWatch(std::shared_ptr<llm::Server> server) {
  emitSwitchProgress({{"stage", "preparing"}});
  if (auto started = server->Start(); !started) {
    log::error("start llama-server failed", {log::err(started.error())});
    emitStatus(errorStatus(fmt::format("启动 llama-server 失败: {}", started.error().message())));
    return;
  }
  if (auto up = server->WaitForReady(options_.engineTiming.readyTimeout, appCtx_); !up) {
    log::error("wait for server ready failed", {log::err(up.error())});
    emitStatus(errorStatus(fmt::format("llama-server 未就绪: {}", up.error().message())));
    return;
  }
  emitSwitchProgress({{"stage", "loading"}});
  chooseDefaultModel();
  auto name = currentModel();
  emitSwitchProgress({{"stage", "detecting"}, {"targetModel", name}});
  if (auto detected = service_->DetectModelArchitectureForModel(name); !detected) {
    log::error("detect model architecture failed", {log::err(detected.error())});
  }
  if (auto engineClient = client(); !name.empty() && engineClient) loadDefaultModel(*engineClient, name);
  startWatchers(server);
}

void App::chooseDefaultModel() {
  std::vector<llm::ModelPreset> presets;
  {
    std::shared_lock lock(presetsMu_);
    presets = presets_;
  }
  auto preset = std::ranges::find_if(presets, [](const auto& p) { return p.Alias == "default"; });
  if (preset != presets.end()) {
    setCurrentModel(preset->Name);
  } else if (!presets.empty()) {
    log::info("[server] no default preset found, using first model", {{"model", presets.front().Name}});
    setCurrentModel(presets.front().Name);
  }
}

void App::loadDefaultModel(llm::Client& engineClient, const std::string& name) {
  log::info("[server] auto-loading default model", {{"model", name}});
  llm::ServerStatus loading;
  loading.Running = true;
  loading.Switching = true;
  loading.SwitchingTo = name;
  emitStatus(loading);
  if (auto requested = requestLoad(engineClient, appCtx_, name, "[server] model is already running/loading, waiting for loaded state");
      !requested) {
    log::error("[server] auto-load default model failed", {log::err(requested.error())});
    emitStatus(errorStatus(fmt::format("默认模型加载失败: {}（可手动切换模型）", requested.error().message())));
    return;
  }
  if (waitForModel(appCtx_, name, options_.engineTiming.defaultLoadWait, true)) {
    log::info("[server] default model loaded and ready", {{"model", name}});
    serverReady_ = true;
    detectModel("[server] re-detect model architecture after load failed");
    sendSwitchSuccess();
    keepAuxiliaryModels(appCtx_);
    return;
  }
  if (tryReloadWithoutMmproj(appCtx_, name)) return;
  log::warn("[server] auto-load default model timed out, continuing to wait in background", {{"model", name}});
  tasks_.launch("background model wait", [this, name] { backgroundWait(name); });
}

void App::backgroundWait(std::string name) {
  // A switch started meanwhile owns the engine: the wait ends at its next poll, and its outcome
  // is no longer reported.
  bool overtaken = false;
  auto wanted = [&] {
    overtaken = overtaken || isSwitching_ || currentModel() != name;
    return !overtaken;
  };
  auto loaded = waitForModel(appCtx_, name, options_.engineTiming.backgroundLoadWait, true, wanted);
  if (appCtx_.err()) return;  // the program is stopping: nobody waits for the outcome
  // The report holds the switch flag, so no switch starts halfway through it.
  bool idle = false;
  if (!wanted() || !isSwitching_.compare_exchange_strong(idle, true)) {
    log::info("[server] background wait ended: the model was switched meanwhile", {{"model", name}});
    return;
  }
  if (loaded) {
    log::info("[server] default model loaded and ready (background)", {{"model", name}});
    serverReady_ = true;
    detectModel("[server] re-detect model architecture after background load failed");
    sendSwitchSuccess();
  } else {
    log::error("[server] auto-load default model background wait also failed",
               {{"model", name}, log::err(loaded.error())});
    emitStatus(errorStatus(fmt::format("默认模型加载失败: {}（可手动切换模型）", loaded.error().message())));
  }
  isSwitching_ = false;
}

bool App::tryReloadWithoutMmproj(const Context& ctx, const std::string& name) {
  if (!regeneratePresetWithoutMmproj(name)) return false;
  auto engineClient = client();
  if (!engineClient) return false;
  if (auto reloaded = engineClient->ReloadPresets(ctx); !reloaded) {
    log::warn("[server] failed to reload presets after removing mmproj", {log::err(reloaded.error())});
    return false;
  }
  if (ctx.wait_for(options_.engineTiming.mmprojRetryPause)) return false;
  log::info("[server] retrying model load without mmproj", {{"model", name}});
  if (auto requested = requestLoad(*engineClient, ctx, name, "[server] model is already running/loading, waiting for loaded state");
      !requested) {
    log::error("[server] retry load model (without mmproj) failed", {log::err(requested.error())});
    return false;
  }
  if (auto loaded = waitForModel(ctx, name, options_.engineTiming.defaultLoadWait, true); !loaded) {
    log::error("[server] retry load model (without mmproj) timed out", {{"model", name}, log::err(loaded.error())});
    return false;
  }
  log::info("[server] model loaded successfully without mmproj (text-only mode)", {{"model", name}});
  serverReady_ = true;
  sendSwitchSuccess();
  emit("server:mmprojUnavailable", {{"model", name}, {"hint", "多模态投影器不兼容，已切换为纯文本模式"}});
  return true;
}

void App::startWatchers(const std::shared_ptr<llm::Server>& server) {
  auto watchCtx = appCtx_.with_cancel();
  {
    std::lock_guard lock(serverMu_);
    watchCancel_ = [watchCtx] { watchCtx.cancel(); };
  }
  tasks_.launch("crash watcher", [this, server, watchCtx] {
    server->WatchWithCallback(
        watchCtx, [this](llm::ServerStatus status) { onWatchStatus(std::move(status)); }, [this] { onEngineRestart(); });
  });
  tasks_.launch("router monitor", [this, watchCtx] { routerMonitor(watchCtx); });
}

void App::onWatchStatus(llm::ServerStatus status) {
  if (isSwitching_) return;
  if (status.Running) {
    status.Capabilities = service_ ? service_->GetModelCapabilities() : llm::ModelCapabilities{.text_input = true};
    status.CurrentModel = currentModel();
  } else {
    serverReady_ = false;
  }
  status.ModelReady = serverReady_;
  emitStatus(status);
}

bool App::reloadModel(const Context& ctx, llm::Client& engineClient, const std::string& name, const ReloadTexts& texts) {
  if (auto requested = requestLoad(engineClient, ctx, name, texts.alreadyLog); !requested) {
    log::error(texts.requestFailedLog, {log::err(requested.error())});
    emitStatus(errorStatus(std::string(texts.requestFailedStatus) + requested.error().message()));
    return false;
  }
  if (auto loaded = waitForModel(ctx, name, options_.engineTiming.restartLoadWait, false); !loaded) {
    log::error(texts.waitFailedLog, {{"model", name}, log::err(loaded.error())});
    emitStatus(errorStatus(std::string(texts.waitFailedStatus) + loaded.error().message()));
    return false;
  }
  return true;
}

void App::onEngineRestart() {
  detectModel("detect model architecture after restart failed");
  auto name = currentModel();
  auto engineClient = client();
  if (name.empty() || !engineClient) {
    serverReady_ = true;
    return;
  }
  log::info("[server] reloading model after restart", {{"model", name}});
  static constexpr ReloadTexts kAfterRestart{
      .alreadyLog = "[server] model is already running/loading after restart, waiting for loaded state",
      .requestFailedLog = "[server] reload model after restart failed",
      .requestFailedStatus = "重启后模型加载失败: ",
      .waitFailedLog = "[server] reload model wait after restart failed",
      .waitFailedStatus = "重启后模型加载超时: "};
  if (!reloadModel(appCtx_, *engineClient, name, kAfterRestart)) return;
  log::info("[server] model reloaded and ready after restart", {{"model", name}});
  serverReady_ = true;
  detectModel("[server] re-detect model architecture after restart load failed");
  emitStatus(runningStatus());
}

void App::routerMonitor(const Context& ctx) {
  int crashes = 0;
  while (!ctx.wait_for(options_.engineTiming.monitorInterval)) {
    auto name = currentModel();
    auto engineClient = client();
    if (isSwitching_ || !serverReady_ || name.empty() || !engineClient) continue;
    keepAuxiliaryModels(ctx);
    auto status = engineClient->GetModelStatus(ctx, name);
    if (!status) continue;
    if (status->status == "loaded" || status->status == "sleeping") {
      if (crashes > 0) log::info("[router-monitor] model recovered, resetting crash count", {{"model", name}});
      crashes = 0;
      continue;
    }
    if (status->status != "failed" && status->status != "unloaded") continue;
    ++crashes;
    log::warn(status->exit_code != 0
                  ? fmt::format("[router-monitor] model became unloaded/failed (exit_code={})", status->exit_code)
                  : std::string("[router-monitor] model became unloaded/failed"),
              {{"model", name}, {"status", status->status}, {"failed", status->failed}, {"crash_count", crashes}});
    if (auto hint = getServerStderrHint(); !hint.empty()) {
      log::warn("[router-monitor] server stderr hint", {{"stderr_hint", hint}});
    }
    if (crashes > kMaxMonitorReloads) {
      log::error("[router-monitor] model keeps crashing, giving up auto-reload", {{"model", name}});
      serverReady_ = false;
      emitStatus(errorStatus(fmt::format("模型 {} 反复崩溃，请检查模型文件是否损坏或显存是否充足", name)));
      continue;
    }
    // The reload claims the switch flag, so a switch the user starts meanwhile is refused
    // rather than run over, and a switch already under way is not disturbed.
    bool idle = false;
    if (!isSwitching_.compare_exchange_strong(idle, true)) continue;
    reloadCrashedModel(ctx, *engineClient, name);
    isSwitching_ = false;
  }
}

void App::reloadCrashedModel(const Context& ctx, llm::Client& engineClient, const std::string& name) {
  log::info("[router-monitor] attempting to reload crashed model", {{"model", name}});
  serverReady_ = false;
  llm::ServerStatus reloading;
  reloading.Switching = true;
  reloading.SwitchingTo = name;
  emitStatus(reloading);
  static constexpr ReloadTexts kAfterCrash{.alreadyLog = "[router-monitor] model is already running/loading",
                                           .requestFailedLog = "[router-monitor] reload failed",
                                           .requestFailedStatus = "模型重新加载失败: ",
                                           .waitFailedLog = "[router-monitor] reload wait failed",
                                           .waitFailedStatus = "模型重新加载超时: "};
  if (!reloadModel(ctx, engineClient, name, kAfterCrash)) return;
  log::info("[router-monitor] model reloaded successfully", {{"model", name}});
  serverReady_ = true;
  sendSwitchSuccess();
}

}  // namespace quenlo::app
