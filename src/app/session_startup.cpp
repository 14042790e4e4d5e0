// Bringing the engine up at start: start the process, wait for it, start the watchers, load the
// default model. The crash watcher restarts the process and reloads the model; the router
// monitor reloads a model whose instance died.
#include <fmt/format.h>

#include "app/engine_output_hints.h"
#include "app/engine_session.h"
#include "common/log.h"

namespace quenlo::app {
namespace {

// Compared with `>`: deaths 1 to 3 each lead to a reload attempt, and the fourth gives up.
constexpr int kMaxMonitorReloads = 3;
constexpr std::string_view kAlreadyLoadingLog = "[server] model is already running/loading, waiting for loaded state";

// A loaded or sleeping model is still shown as "waiting", because readiness is announced by the
// code that started the wait, after it returns. A status not listed here counts as loading.
std::string progressStage(const std::string& status) {
  if (status == "failed") return "failed";
  if (status == "loaded" || status == "sleeping") return "waiting";
  if (status == "unloaded") return "retrying";
  return "loading";
}

// Asks the engine to load `name`; an "already running" answer counts as accepted.
Status requestLoad(const llm::Client& client, const Context& ctx, const std::string& name, std::string_view alreadyLog) {
  // Acceptance does not mean that the model can answer; callers follow a success with
  // `waitForModel`.
  auto requested = client.LoadModel(ctx, name);
  if (requested || !requested.error().is(llm::kModelAlreadyRunning)) return requested;
  log::info(alreadyLog, {{"model", name}});
  return {};
}

}  // namespace

// How a reload after a death is reported: after an engine restart or a model crash.
struct EngineSession::ReloadTexts {
  // These are views, so the texts must outlive the reload. Both sets are built from string
  // literals in static constants.
  std::string_view alreadyLog;
  std::string_view requestFailedLog;
  std::string_view requestFailedStatus;  // followed by the error's text
  std::string_view waitFailedLog;
  std::string_view waitFailedStatus;     // followed by the error's text
};

void EngineSession::run() {
  if (remoteMode()) {
    runRemote();
    return;
  }
  auto engine = server();
  if (!engine) {
    emitStatus({});  // says that no engine was found
    return;
  }
  if (!workers_.probe(*config()).empty()) {
    workers_.holdBack();
    emitStatus({});  // names the workers
    return;
  }
  if (countWorkerMemory(*engine)) engine = server();
  if (!startEngine(engine)) return;
  startWatchers(engine);
  if (presets().empty()) {
    emitStatus(runningStatus());  // says that there is no model yet
    return;
  }
  emitSwitchProgress({{"stage", "loading"}});
  const std::string name = chooseDefaultModel();
  emitSwitchProgress({{"stage", "detecting"}, {"targetModel", name}});
  detectModel(name, "detect model architecture failed");
  if (name.empty() || !client()) return;
  if (auto claimed = claim(Claimant::defaultLoad, name)) loadDefaultModel(std::move(*claimed), name);
}

bool EngineSession::startEngine(const std::shared_ptr<engine::Server>& engine) {
  emitSwitchProgress({{"stage", "preparing"}});
  auto started = engine->Start();
  if (stopRequested()) {
    // A stop that came while the process started did not see it: it is stopped here instead.
    (void)engine->Stop();
    return false;
  }
  if (!started) {
    log::error("start llama-server failed", {log::err(started.error())});
    emitStatus(errorStatus(fmt::format("启动 llama-server 失败: {}", started.error().message())));
    return false;
  }
  if (auto up = engine->WaitForReady(options_.timing.readyTimeout, ctx_); !up) {
    if (ctx_.done()) return false;
    log::error("wait for server ready failed", {log::err(up.error())});
    emitStatus(errorStatus(fmt::format("llama-server 未就绪: {}", up.error().message())));
    return false;
  }
  return true;
}

void EngineSession::startWatchers(const std::shared_ptr<engine::Server>& engine) {
  tasks_.launch("crash watcher", [this, engine] {
    engine->WatchWithCallback(
        ctx_, [this](const engine::ProcessStatus& process) { onWatchStatus(ProcessPart(process)); }, [this] { onEngineRestart(); });
  });
  tasks_.launch("router monitor", [this] { routerMonitor(ctx_); });
}

std::string EngineSession::chooseDefaultModel() {
  const auto listed = presets();
  auto preset = std::ranges::find(listed, "default", &models::ModelPreset::Alias);
  std::string name;
  if (preset != listed.end()) {
    name = preset->Name;
  } else if (!listed.empty()) {
    log::info("[server] no default preset found, using first model", {{"model", listed.front().Name}});
    name = listed.front().Name;
  }
  if (!name.empty()) setCurrentModel(name);
  return name;
}

// The wait runs on the claim's context, so it ends early when the claim is cancelled, not only at
// the time-out. Callers therefore check that context before they treat an error as a failed load.
Status EngineSession::waitForModel(const LoadClaim& claim, const std::string& name, std::chrono::milliseconds timeout,
                                   bool reportProgress) {
  auto engineClient = client();
  if (!engineClient) return fail(std::string(kNoClient));
  llm::WaitOptions options{.timing = options_.timing.loadPolls};
  if (reportProgress) {
    // Polls 1, 6, 11 and so on report in any case, and the others only when the status changed. If
    // "loading" is seen from poll 1 and "loaded" at poll 3, polls 1 and 3 report and poll 2 is
    // silent. `last` lives in the lambda between calls, hence `mutable`.
    options.progress = [&, last = std::string()](int polls, const std::string& status) mutable {
      if (polls % 5 != 1 && status == last) return;
      last = status;
      emitSwitchProgress({{"stage", progressStage(status)}, {"targetModel", name}});
    };
  }
  return engineClient->WaitForModelLoaded(claim.ctx(), name, timeout, options);
}

// The order matters. Losing the engine also ends the claim's context, so testing the context first
// would call a crash a cancellation. An error that fits none of the tests counts as a refusal by
// the engine.
LoadFailure::Kind EngineSession::failureKind(const LoadClaim& claim, const Error& error) {
  if (claim.engineLost() || error.is(llm::kModelLoadFailed)) return LoadFailure::Kind::crashed;
  if (claim.ctx().done()) return LoadFailure::Kind::cancelled;
  if (error.is(llm::kModelLoadTimedOut)) return LoadFailure::Kind::timedOut;
  return LoadFailure::Kind::refused;
}

void EngineSession::loadDefaultModel(LoadClaim claim, const std::string& name) {
  log::info("[server] auto-loading default model", {{"model", name}});
  ServerStatus loading;
  loading.Running = true;
  loading.Switching = true;
  loading.SwitchingTo = name;
  emitStatus(loading);
  auto engineClient = client();
  if (auto requested = requestLoad(*engineClient, claim.ctx(), name, kAlreadyLoadingLog); !requested) {
    if (claim.ctx().done()) return;
    log::error("[server] auto-load default model failed", {log::err(requested.error())});
    emitStatus(errorStatus(fmt::format("默认模型加载失败: {}（可手动切换模型）", requested.error().message())));
    return;
  }
  auto loaded = waitForModel(claim, name, options_.timing.defaultLoadWait, true);
  if (loaded) {
    log::info("[server] default model loaded and ready", {{"model", name}});
    setReady(true);
    detectModel(name, "[server] re-detect model architecture after load failed");
    emitStatus(runningStatus());
    keepAuxiliaryModels(claim.ctx());
    return;
  }
  // A switch took over, the engine died (its restart reloads the model) or the program stops.
  if (claim.ctx().done()) {
    log::info("[server] default model wait ended early", {{"model", name}, {"engine_lost", claim.engineLost()}});
    return;
  }
  // Only a model that failed to load is retried without its projector: a slow load is not the
  // projector's fault.
  if (loaded.error().is(llm::kModelLoadFailed) && tryReloadWithoutMmproj(claim, name)) return;
  log::warn("[server] auto-load default model timed out, continuing to wait in background", {{"model", name}});
  // The claim moves into the task and ends with it, not with the task's last copy.
  tasks_.launch("background model wait", [this, held = std::make_shared<LoadClaim>(std::move(claim)), name] {
    const LoadClaim claim = std::move(*held);
    backgroundWait(claim, name);
  });
}

// Sends no new load request; it goes on waiting for the one `loadDefaultModel` made, under the
// same claim. `ctx_` is tested before the claim's context because a stop ends both, and it would
// otherwise be logged as a model switch.
void EngineSession::backgroundWait(const LoadClaim& claim, const std::string& name) {
  auto loaded = waitForModel(claim, name, options_.timing.backgroundLoadWait, true);
  if (ctx_.done()) return;  // the program is stopping: nobody waits for the outcome
  if (claim.ctx().done()) {
    log::info(claim.engineLost() ? "[server] background wait ended: the engine stopped"
                                 : "[server] background wait ended: the model was switched meanwhile",
              {{"model", name}});
    return;
  }
  if (loaded) {
    log::info("[server] default model loaded and ready (background)", {{"model", name}});
    setReady(true);
    detectModel(name, "[server] re-detect model architecture after background load failed");
    emitStatus(runningStatus());
    return;
  }
  log::error("[server] auto-load default model background wait also failed", {{"model", name}, log::err(loaded.error())});
  emitStatus(errorStatus(fmt::format("默认模型加载失败: {}（可手动切换模型）", loaded.error().message())));
}

// True means that the model is loaded and its ready status already sent, so the caller has nothing
// left to announce. False leaves the outcome to the caller. The preset is rewritten first, then
// the engine reads it again, and only then is the load requested, since an earlier request would
// still use the projector.
bool EngineSession::tryReloadWithoutMmproj(const LoadClaim& claim, const std::string& name) {
  if (!regeneratePresetWithoutMmproj(name)) return false;
  auto engineClient = client();
  const Context& ctx = claim.ctx();
  if (auto reloaded = engineClient->ReloadPresets(ctx); !reloaded) {
    log::warn("[server] failed to reload presets after removing mmproj", {log::err(reloaded.error())});
    return false;
  }
  // `wait_for` returns true when the context ended during the pause, so a lost claim gives up here
  // before it asks for another load.
  if (ctx.wait_for(options_.timing.mmprojRetryPause)) return false;
  log::info("[server] retrying model load without mmproj", {{"model", name}});
  if (auto requested = requestLoad(*engineClient, ctx, name, kAlreadyLoadingLog); !requested) {
    log::error("[server] retry load model (without mmproj) failed", {log::err(requested.error())});
    return false;
  }
  if (auto loaded = waitForModel(claim, name, options_.timing.defaultLoadWait, true); !loaded) {
    log::error("[server] retry load model (without mmproj) timed out", {{"model", name}, log::err(loaded.error())});
    return false;
  }
  log::info("[server] model loaded successfully without mmproj (text-only mode)", {{"model", name}});
  setReady(true);
  emitStatus(runningStatus());
  emit("server:mmprojUnavailable", {{"model", name}, {"hint", "多模态投影器不兼容，已切换为纯文本模式"}});
  return true;
}

void EngineSession::onWatchStatus(ServerStatus status) {
  if (!status.Running) gate_.loseEngine();
  const ModelState model = modelState();
  if (model.switching) return;
  if (status.Running) {
    status.Capabilities = capabilities();
    status.CurrentModel = model.current;
  }
  status.ModelReady = model.ready;
  emitStatus(status);
}

// Shared by the reload after an engine restart and the one after a model crash. A failure has
// already been logged and shown when this returns false, so callers simply return. On success it
// leaves setting the ready flag to them. A client must exist.
bool EngineSession::reloadModel(const LoadClaim& claim, const std::string& name, const ReloadTexts& texts) {
  auto engineClient = client();
  if (auto requested = requestLoad(*engineClient, claim.ctx(), name, texts.alreadyLog); !requested) {
    log::error(texts.requestFailedLog, {log::err(requested.error())});
    emitStatus(errorStatus(std::string(texts.requestFailedStatus) + requested.error().message()));
    return false;
  }
  if (auto loaded = waitForModel(claim, name, options_.timing.restartLoadWait, false); !loaded) {
    log::error(texts.waitFailedLog, {{"model", name}, log::err(loaded.error())});
    emitStatus(errorStatus(std::string(texts.waitFailedStatus) + loaded.error().message()));
    return false;
  }
  return true;
}

// The reload runs on a task of its own: the crash watcher that calls this goes on watching, so
// an engine that dies again while the model reloads is restarted at once, and that restart's
// reload takes the claim over from this one.
void EngineSession::onEngineRestart() {
  tasks_.launch("reload after restart", [this] {
    if (auto claimed = claim(Claimant::restartReload, currentModel())) reloadAfterRestart(std::move(*claimed));
  });
}

void EngineSession::reloadAfterRestart(LoadClaim claim) {
  // A switch that ended while this reload waited may have changed the model.
  const std::string name = currentModel();
  gate_.setSwitchingTo(name);
  detectModel(name, "detect model architecture after restart failed");
  // Without a model nothing is ready: the statuses go on saying what is missing.
  if (name.empty() || !client()) return;
  log::info("[server] reloading model after restart", {{"model", name}});
  static constexpr ReloadTexts kAfterRestart{
      .alreadyLog = "[server] model is already running/loading after restart, waiting for loaded state",
      .requestFailedLog = "[server] reload model after restart failed",
      .requestFailedStatus = "重启后模型加载失败: ",
      .waitFailedLog = "[server] reload model wait after restart failed",
      .waitFailedStatus = "重启后模型加载超时: "};
  if (!reloadModel(claim, name, kAfterRestart)) return;
  log::info("[server] model reloaded and ready after restart", {{"model", name}});
  setReady(true);
  detectModel(name, "[server] re-detect model architecture after restart load failed");
  claim.release();
  emitStatus(runningStatus());
}

void EngineSession::routerMonitor(const Context& ctx) {
  int crashes = 0;
  while (!ctx.wait_for(options_.timing.monitorInterval)) {
    const ModelState model = modelState();
    const std::string& name = model.current;
    auto engineClient = client();
    if (model.switching || !model.ready || name.empty() || !engineClient) continue;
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
    if (auto hint = EngineErrorHint(engineOutput()); !hint.empty()) log::warn("[router-monitor] server stderr hint", {{"stderr_hint", hint}});
    if (crashes > kMaxMonitorReloads) {
      log::error("[router-monitor] model keeps crashing, giving up auto-reload", {{"model", name}});
      setReady(false);
      emitStatus(errorStatus(fmt::format("模型 {} 反复崩溃，请检查模型文件是否损坏或显存是否充足", name)));
      continue;
    }
    // A switch the user starts meanwhile is refused rather than run over, and a load already
    // under way is not disturbed.
    if (auto claimed = claim(Claimant::monitorReload, name)) reloadCrashedModel(*claimed, name);
  }
}

void EngineSession::reloadCrashedModel(const LoadClaim& claim, const std::string& name) {
  log::info("[router-monitor] attempting to reload crashed model", {{"model", name}});
  setReady(false);
  ServerStatus reloading;
  reloading.Switching = true;
  reloading.SwitchingTo = name;
  emitStatus(reloading);
  static constexpr ReloadTexts kAfterCrash{.alreadyLog = "[router-monitor] model is already running/loading",
                                           .requestFailedLog = "[router-monitor] reload failed",
                                           .requestFailedStatus = "模型重新加载失败: ",
                                           .waitFailedLog = "[router-monitor] reload wait failed",
                                           .waitFailedStatus = "模型重新加载超时: "};
  if (!reloadModel(claim, name, kAfterCrash)) return;
  log::info("[router-monitor] model reloaded successfully", {{"model", name}});
  setReady(true);
  emitStatus(runningStatus());
}

}  // namespace quenlo::app
