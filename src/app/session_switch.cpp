// Switching the loaded model under the claim: warnings, preparation (answers stop, sending is
// refused), the load with a time-out that grows with the file, finalisation (configuration,
// capabilities, LoRA scales) or, on failure, an explanation and a return to the previous model.
// Also the re-reading of the models folder.
#include <fmt/format.h>

#include <algorithm>

#include "app/engine_output_hints.h"
#include "app/engine_session.h"
#include "common/log.h"
#include "host/app_dir.h"
#include "models/auxiliary_models.h"
#include "system/gguf.h"
#include "system/gpu_memory.h"

namespace quenlo::app {
namespace {

// Bounds the wait for the engine's last words after a failed load to ten pauses.
constexpr int kMaxOutputSettlePolls = 10;
// How long a switch waits for the replaced model's process to end, and how often it looks.
constexpr std::chrono::milliseconds kUnloadWait{10000};
// With the 10 s above this allows at most about 200 looks, fewer because each status request takes
// time of its own.
constexpr std::chrono::milliseconds kUnloadPoll{50};

}  // namespace

// Adds a share per GiB of model file to the minimum wait and caps the sum at the maximum. A file
// of 8 GiB waits the minimum plus eight shares, unless the cap is lower. A name outside the
// catalogue, a file whose size cannot be read and an empty file get the fixed wait for unknown
// sizes.
std::chrono::milliseconds EngineSession::loadTimeout(const std::string& name) const {
  auto preset = catalogue_.find(name);
  std::error_code ec;
  // The error_code form reports an unreadable file through `ec` instead of throwing. Its return
  // value is then a huge number, so `ec` has to be tested before `size` is used.
  auto size = preset ? std::filesystem::file_size(host::resolve_path(options_.appDir, preset->ModelPath), ec) : 0;
  const auto& timing = options_.timing;
  if (!preset || ec || size == 0) return timing.switchLoadWaitUnknownSize;
  // The division is done in double so that part of a GiB counts: 1.5 GiB adds one and a half
  // shares, where integer division would add one.
  auto grown = timing.switchLoadWaitMin + std::chrono::duration_cast<std::chrono::milliseconds>(
                                              timing.switchLoadWaitPerGiB * (static_cast<double>(size) / (1ull << 30)));
  return std::min(grown, timing.switchLoadWaitMax);
}

// Returns the warning text, or an empty string for "nothing to say". That covers a model that fits
// as well as one that cannot be judged (unknown preset, GPU memory not readable), so an empty
// result is no proof that the model fits.
std::string EngineSession::vramPreCheck(const std::string& name) {
  auto preset = catalogue_.find(name);
  if (!preset) return {};
  auto estimate = system::EstimateModelVRAM(
      host::resolve_path(options_.appDir, preset->ModelPath),
      preset->MmprojPath.empty() ? std::filesystem::path() : host::resolve_path(options_.appDir, preset->MmprojPath));
  auto vram = system::GetGPUVRAMBytes();
  if (!vram) {
    log::debug("[vram-check] cannot query GPU VRAM, skip pre-check");
    return {};
  }
  log::info("[vram-check] pre-check",
            {{"model", name}, {"estimated", system::FormatBytes(estimate)}, {"gpu_vram", system::FormatBytes(*vram)}});
  // An estimate equal to the GPU's memory still counts as fitting.
  if (*vram >= estimate) return {};
  return fmt::format("显存不足：模型预估需要 {}，GPU 仅有 {}。建议使用更小的量化版本或关闭视觉模型。",
                     system::FormatBytes(estimate), system::FormatBytes(*vram));
}

// Warns in one case: the engine runs with "draft-mtp" and the target's metadata was read and shows
// no MTP. An unknown preset, unreadable metadata or a missing engine gives no warning.
std::string EngineSession::specTypeCompatCheck(const std::string& name) {
  auto preset = catalogue_.find(name);
  if (!preset) return {};
  auto metadata = system::ParseGGUFMetadataCached(host::resolve_path(options_.appDir, preset->ModelPath));
  auto engine = server();
  const std::string specType = engine ? engine->GetSpecType() : std::string();
  if (!metadata || specType != "draft-mtp" || metadata->HasMTP) return {};
  return fmt::format("当前服务器以 MTP 模式运行，但 {} 不支持 MTP。切换可能导致短暂崩溃后自动恢复，建议重启应用以获得最佳体验。", name);
}

// Entry for a switch that holds no claim yet. The claim is taken after the cheap refusals, so a
// call that cannot succeed never occupies it, and it stays in this frame until the overload below
// has finished, rollback included.
SwitchResult EngineSession::switchModel(const std::string& name) {
  if (remoteMode() && !remoteLink().Router) return {.error = "远程引擎只提供一个模型"};
  if (!(hasEngine() || remoteMode()) || !client()) return {.error = "服务器未启动"};
  auto claimed = claim(Claimant::userSwitch, name);
  if (!claimed) return {.error = std::string(kSwitchBusy)};
  return switchModel(*claimed, name);
}

// Runs the whole switch under a claim the caller already holds. The previous name is fetched
// before anything is unloaded, because both the unload and a later rollback need it.
SwitchResult EngineSession::switchModel(LoadClaim& claim, const std::string& name) {
  warnBeforeSwitch(name);
  auto previous = switchPrepare(name);
  unloadReplacedModel(claim.ctx(), previous, name);
  auto loaded = switchLoadModel(claim, name);
  if (!loaded) return handleSwitchFailure(claim, name, previous, loaded.error());
  // The value inside `loaded` is not success but "was already running or loading". Only a load
  // that this switch started itself goes through the properties query.
  if (!*loaded) switchWaitReady(claim, name);
  return switchFinalize(claim, name, previous);
}

// Both checks only inform, through the log and a progress event. The switch goes on whatever they
// find.
void EngineSession::warnBeforeSwitch(const std::string& name) {
  if (remoteMode()) return;  // the model files and the GPU are the remote machine's
  if (auto warning = vramPreCheck(name); !warning.empty()) {
    log::warn("[router] VRAM pre-check warning", {{"model", name}, {"vram_msg", warning}});
    emitSwitchProgress({{"stage", "vram-warning"}, {"model", name}, {"message", warning}});
  }
  if (auto warning = specTypeCompatCheck(name); !warning.empty()) {
    log::warn("[router] SpecType compatibility warning", {{"model", name}, {"spec_msg", warning}});
    emitSwitchProgress({{"stage", "spec-warning"}, {"model", name}, {"message", warning}});
  }
}

// Closes the gate for the switch and returns the model that was current until now. The current
// name itself stays untouched here; it changes when the switch is finalised.
std::string EngineSession::switchPrepare(const std::string& name) {
  if (options_.hooks.stopAnswers) options_.hooks.stopAnswers();
  std::string previous;
  // The name is read and readiness cleared in one change of the gate, so both belong to the same
  // state.
  gate_.change([&](ModelState& model) {
    previous = model.current;
    model.ready = false;
  });
  ServerStatus switching;
  switching.Switching = true;
  switching.SwitchingTo = name;
  emitStatus(switching);
  emitSwitchProgress({{"stage", "loading"}, {"targetModel", name}});
  return previous;
}

// Makes room before the load when the engine may hold only one model. This is best effort: if the
// unload is refused or takes too long, the load is tried all the same.
void EngineSession::unloadReplacedModel(const Context& ctx, const std::string& previous, const std::string& next) {
  auto held = config();
  // With models_max 1, going from A to B unloads A, while A to A unloads nothing. With 2 or more
  // the replaced model may stay loaded beside the new one.
  if (previous.empty() || previous == next || held->models_max > 1) return;
  auto engineClient = client();
  if (auto unloaded = engineClient->UnloadModel(ctx, previous); !unloaded) {
    log::info("[router] previous model not unloaded before the switch", {{"model", previous}, log::err(unloaded.error())});
    return;
  }
  // The engine answers before the model's process has ended; until then it still counts it.
  const auto deadline = std::chrono::steady_clock::now() + kUnloadWait;
  // A failed status query ends the wait just like "unloaded" does, and so does the end of the
  // context. The steady clock keeps the deadline independent of changes to the system time.
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = engineClient->GetModelStatus(ctx, previous);
    if (!status || status->status == "unloaded" || ctx.wait_for(kUnloadPoll)) return;
  }
}

// Asks for the load, then waits until the model is reported loaded. The bool tells whether the
// engine already had the model running or loading when asked; a failure comes back with its text
// already explained for the user.
std::expected<bool, LoadFailure> EngineSession::switchLoadModel(const LoadClaim& claim, const std::string& name) {
  auto timeout = loadTimeout(name);
  log::info("[router] switch model with dynamic timeout", {{"model", name}, {"timeout", timeout}});
  auto engineClient = client();
  bool alreadyLoaded = false;
  if (auto requested = engineClient->LoadModel(claim.ctx(), name); !requested) {
    // "Already running" is no failure, but it may also mean "still loading", so this case takes
    // the same wait below as a fresh load.
    if (!requested.error().is(llm::kModelAlreadyRunning)) {
      return std::unexpected(explainFailure(
          claim, {failureKind(claim, requested.error()), fmt::format("模型加载失败: {}", requested.error().message())}));
    }
    log::info("[router] model is already running/loading, waiting for loaded state", {{"model", name}});
    alreadyLoaded = true;
  }
  emitSwitchProgress({{"stage", "waiting"}, {"targetModel", name}});
  auto loaded = engineClient->WaitForModelLoaded(claim.ctx(), name, timeout, {.timing = options_.timing.loadPolls});
  if (loaded) return alreadyLoaded;
  const auto kind = failureKind(claim, loaded.error());
  // When the engine itself was lost, that is given as the reason in place of the error the wait
  // returned.
  const std::string reason = claim.engineLost() ? "llama-server exited while the model was loading" : loaded.error().message();
  // The kind picks the wording: a crash reads as a failed load, any other kind as a time-out.
  return std::unexpected(explainFailure(claim, {kind, kind == LoadFailure::Kind::crashed ? fmt::format("模型加载失败: {}", reason)
                                                                                  : fmt::format("模型加载超时: {}", reason)}));
}

// Replaces a general failure by the most specific cause found. Memory exhaustion comes first and
// is the only finding that changes the kind; an unreachable worker replaces just the text;
// otherwise the text stays and may gain a hint drawn from the engine's output.
LoadFailure EngineSession::explainFailure(const LoadClaim& claim, LoadFailure failure) {
  // The engine may print its reason after the request has already failed, so the output is read
  // only once it has stopped growing.
  waitForEngineOutputToSettle(claim.ctx());
  const std::string output = engineOutput();
  if (auto oom = OutOfMemoryText(output); !oom.empty()) return {LoadFailure::Kind::outOfMemory, std::move(oom)};
  // A layer on a worker that went away fails the load: the worker is named, not the symptom.
  if (auto unreachable = workers_.probe(*config()); !unreachable.empty()) {
    return {failure.kind, RPCWorkerWatch::unreachableText(unreachable, false)};
  }
  failure.text = WithHint(std::move(failure.text), EngineErrorHint(output));
  return failure;
}

// Compares the output before and after each pause and stops at the first pause that brought
// nothing new. Output that grows during two pauses and rests in the third ends the wait after
// three; output that keeps changing ends it after ten.
void EngineSession::waitForEngineOutputToSettle(const Context& ctx) {
  const auto pause = options_.timing.outputSettlePause;
  auto seen = engineOutput();
  for (int polls = 0; polls < kMaxOutputSettlePolls; ++polls) {
    if (ctx.wait_for(pause)) return;
    auto current = engineOutput();
    if (current == seen) return;
    seen = std::move(current);
  }
}

// Asks for the loaded model's properties and hands them to the hook. It reports no failure: if no
// answer comes in time, the switch is finalised without them. All attempts share one deadline.
void EngineSession::switchWaitReady(const LoadClaim& claim, const std::string& name) {
  auto ctx = claim.ctx().with_timeout(options_.timing.propsDeadline);
  auto engineClient = client();
  bool answeredBefore = false;
  for (int attempt = 1; attempt <= 10; ++attempt) {
    auto props = engineClient->GetServerProps(ctx, name);
    if (props) {
      // A model with a projector may report its media before the projector is in: ask once more.
      if ((props->vision || props->audio) && !answeredBefore) {
        answeredBefore = true;
        // If the second query fails, the first answer is kept.
        if (auto again = engineClient->GetServerProps(ctx, name)) props = std::move(again);
      }
      if (options_.hooks.modelProps) options_.hooks.modelProps(std::move(*props));
      return;
    }
    // Pauses grow from 200 ms to 1000 ms at the fifth attempt and stay there. Ten failed attempts
    // pause for 9 s in total, unless the deadline ends the wait sooner.
    auto pause = std::chrono::milliseconds(std::min(attempt, 5) * 200);
    if (ctx.wait_for(pause)) return;
  }
}

// Makes the loaded model the current one. A failed save or detection is reported through a status
// but does not undo the switch, since the model is loaded by then; the result is still a success.
SwitchResult EngineSession::switchFinalize(const LoadClaim& claim, const std::string& name, const std::string& previous) {
  setCurrentModel(name);
  if (options_.hooks.modelSwitched) options_.hooks.modelSwitched(name);
  saveSwitchedModelPath(name);
  if (options_.hooks.detectModel) {
    if (auto detected = options_.hooks.detectModel(name); !detected) {
      log::error("[router] detect model architecture after switch failed", {log::err(detected.error())});
      auto status = readyStatus(name);
      status.Error = fmt::format("模型架构检测失败: {}", detected.error().message());
      emitStatus(status);
    }
  }
  applyLoraScales(claim, name);
  emitSwitchProgress({{"stage", "done"}, {"targetModel", name}});
  // Readiness comes after the LoRA step, so that messages are not let in while the adapters still
  // have to be set for this model.
  setReady(true);
  emitStatus(readyStatus(name));
  // Runs after the ready status is out, so the user does not wait for the auxiliary models.
  keepAuxiliaryModels(claim.ctx());
  log::info("[router] model switched", {{"model", name}, {"previous", previous}});
  return {.success = true, .current_model = name, .capabilities = capabilities(), .previous_model = previous};
}

// Saves the path so that the next start can use the same model. Nothing is saved when the
// catalogue has no relative path for the name or no hook is set.
void EngineSession::saveSwitchedModelPath(const std::string& name) {
  const auto relative = catalogue_.relativePath(name);
  if (!relative || !options_.hooks.saveModelPath) return;
  if (auto saved = options_.hooks.saveModelPath(*relative); !saved) {
    log::error("[router] save config after model switch failed", {log::err(saved.error())});
    auto status = readyStatus(name);
    // Detection of the new model runs only after this save, so this status carries no
    // capabilities.
    status.Capabilities.reset();
    status.Error = fmt::format("config save failed, model may revert on restart: {}", saved.error().message());
    emitStatus(status);
  }
}

// Uses the scales held for this model, or else sets every adapter to zero. A held but empty list
// still counts as held and does not trigger the reset.
void EngineSession::applyLoraScales(const LoadClaim& claim, const std::string& name) {
  std::optional<std::vector<llm::LoraScale>> held;
  {
    // The scales are copied under the lock and used after it is released, so `mu_` is not held
    // during the calls to the client.
    MutexLock lock(mu_);
    if (auto found = shared_.loraScales.find(name); found != shared_.loraScales.end()) held = found->second;
  }
  if (!held) return resetLoraScales(claim.ctx());
  client()->SetLoraScales(*held);
  log::info("[router] lora adapter scales of the model applied after switch", {{"model", name}, {"count", held->size()}});
}

// Reads the adapter list and sends it back with each scale at 0, so that scales of the model used
// before do not linger. Both requests share one deadline, and a failure leaves the switch
// standing.
void EngineSession::resetLoraScales(const Context& parent) {
  auto engineClient = client();
  auto ctx = parent.with_timeout(options_.timing.loraResetDeadline);
  auto adapters = engineClient->GetLoraAdapters(ctx);
  if (!adapters || adapters->empty()) return;
  for (auto& adapter : *adapters) adapter.scale = 0;
  if (auto reset = engineClient->SetLoraAdapters(ctx, *adapters); !reset) {
    log::warn("[router] failed to reset lora adapters after model switch", {log::err(reset.error())});
    return;
  }
  log::info("[router] lora adapters reset to scale=0 after model switch", {{"count", adapters->size()}});
}

// Returns the error of the failed switch even when the rollback works: `rolled_back` says that a
// return was tried, `rollback_success` whether it worked. Without a different previous model there
// is nothing to return to, and only the error status is sent.
SwitchResult EngineSession::handleSwitchFailure(const LoadClaim& claim, const std::string& name,
                                                const std::string& previous, const LoadFailure& failure) {
  log::error("[router] model switch failed", {{"error", failure.text}});
  emitSwitchProgress({{"stage", "failed"}, {"targetModel", name}});
  SwitchResult result{.error = failure.text, .previous_model = previous};
  if (!previous.empty() && previous != name) {
    // From here on the model being loaded is the previous one, so the gate has to name it instead
    // of the failed target.
    gate_.setSwitchingTo(previous);
    result.rolled_back = true;
    result.rollback_success = restorePreviousModel(claim, previous, failure.text);
  } else {
    emitStatus(errorStatus(failure.text));
  }
  return result;
}

// A rollback counts only when the previous model really answers again: a load that the
// engine accepts but cannot finish leaves nothing ready.
bool EngineSession::restorePreviousModel(const LoadClaim& claim, const std::string& previous, const std::string& failure) {
  log::info("[router] attempting to restore model", {{"model", previous}});
  auto engineClient = client();
  // This deadline covers the load request alone. The wait below gets the claim's context and a
  // `rollbackWait` of its own, so a rollback can take about twice that time.
  auto ctx = claim.ctx().with_timeout(options_.timing.rollbackWait);
  auto requested = engineClient->LoadModel(ctx, previous);
  // The previous model may never have been unloaded, for instance with models_max above 1, so
  // "already running" is as good as an accepted load.
  bool accepted = requested || requested.error().is(llm::kModelAlreadyRunning);
  const llm::WaitOptions polls{.timing = options_.timing.loadPolls};
  if (accepted && engineClient->WaitForModelLoaded(claim.ctx(), previous, options_.timing.rollbackWait, polls)) {
    setCurrentModel(previous);
    setReady(true);
    emitStatus(readyStatus(previous));
    return true;
  }
  log::error("[router] failed to restore model", {{"model", previous}});
  emitStatus(errorStatus(fmt::format("{}，恢复旧模型也失败", failure)));
  return false;
}

// Rebuilds the local model list in a fixed order: cached metadata is dropped, the catalogue as it
// stands is kept for comparison, the preset file is written, and the engine is told to read it. A
// remote engine takes its own path.
Status EngineSession::reloadModels() {
  if (remoteMode()) return reloadRemoteModels();
  auto engineClient = client();
  if (!engineClient) return fail(std::string(kNoClient));
  // The engine learns the models from the preset file, so the file is written first.
  system::InvalidateGGUFCache();
  // Has to be taken before the preset file is generated, so that the reload receives the list as
  // it was.
  const PresetCatalogue::Snapshot before = catalogue_.snapshot();
  if (auto written = generatePresetFile(runningDefault(*engineClient)); !written) {
    // A failed write is only logged; the engine then reloads the file as it stands.
    log::error("[reload] regenerate preset file failed", {log::err(written.error())});
  }
  if (auto reloaded = reloadPresetFile(*engineClient, before); !reloaded) return wrap(reloaded.error(), "热重载模型列表失败");
  // The engine may have started without models (a first run): the new list's default loads now.
  loadDefaultModelIfNoneChosen();
  return {};
}

}  // namespace quenlo::app
