// Switching the loaded model: warnings, preparation (answers stop, sending is refused), the
// load with a time-out that grows with the file, finalisation (configuration, capabilities,
// LoRA scales) or, on failure, an explanation and a return to the previous model. Also the
// re-reading of the models folder.
#include <fmt/format.h>

#include <algorithm>

#include "app/app.h"
#include "app/engine_replies.h"
#include "common/log.h"
#include "common/utf8.h"
#include "host/app_dir.h"
#include "rag/embedder.h"
#include "system/gguf.h"
#include "system/gpu_memory.h"
#include "system/text_lines.h"

namespace quenlo::app {
namespace {

// Bounds the wait for the engine's last words after a failed load to ten pauses.
constexpr int kMaxOutputSettlePolls = 10;
// How long a switch waits for the replaced model's process to end, and how often it looks.
constexpr std::chrono::milliseconds kUnloadWait{10000};
constexpr std::chrono::milliseconds kUnloadPoll{50};

bool containsAny(const std::string& text, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles, [&](std::string_view needle) { return text.find(needle) != std::string::npos; });
}

// A load failure text with the engine's hint appended when there is one.
std::string withHint(std::string text, const std::string& hint) {
  return hint.empty() ? text : fmt::format("{}\n\n详细信息: {}", text, hint);
}

}  // namespace

std::optional<llm::ModelPreset> App::findPreset(const std::string& name) const {
  std::shared_lock lock(presetsMu_);
  auto preset = std::ranges::find_if(presets_, [&](const auto& p) { return p.Name == name; });
  if (preset == presets_.end()) return std::nullopt;
  return *preset;
}

std::string App::engineOutput() {
  std::lock_guard lock(serverMu_);
  return server_ ? server_->LastOutput() : std::string();
}

std::string App::getServerStderrHint() {
  auto output = engineOutput();
  std::vector<std::string_view> kept;
  for (auto line : system::trimmedLines(output)) {
    if (containsAny(utf8::to_lower(line),
                    {"error", "failed", "oom", "cuda", "vram", "out of memory", "cannot", "invalid", "unsupported"})) {
      kept.push_back(system::trimSpace(line));
    }
  }
  if (kept.size() > 3) kept.erase(kept.begin(), kept.end() - 3);
  std::string hint;
  for (auto line : kept) (hint += hint.empty() ? "" : "\n") += line;
  return hint;
}

std::string App::detectOOMError() {
  auto output = utf8::to_lower(engineOutput());
  if (containsAny(output, {"cuda error", "cuda_error_out_of_memory", "out of memory", "failed to allocate cuda",
                           "failed to allocate gpu", "gpu memory", "vram", "not enough gpu memory"})) {
    return fmt::format("显存不足：模型加载需要的显存超过了 GPU 可用显存。\n详细信息: {}", getServerStderrHint());
  }
  if (containsAny(output, {"bad allocation", "cannot allocate memory", "mmap failed", "std::bad_alloc",
                           "memory allocation failed"})) {
    return fmt::format("内存不足：系统内存不足以加载模型，可能是物理内存不足或交换空间不够。\n详细信息: {}",
                       getServerStderrHint());
  }
  return {};
}

std::chrono::milliseconds App::calculateLoadTimeout(const std::string& name) const {
  auto preset = findPreset(name);
  std::error_code ec;
  auto size = preset ? std::filesystem::file_size(host::resolve_path(appDir_, preset->ModelPath), ec) : 0;
  const auto& timing = options_.engineTiming;
  if (!preset || ec || size == 0) return timing.switchLoadWaitUnknownSize;
  auto grown = timing.switchLoadWaitMin + std::chrono::duration_cast<std::chrono::milliseconds>(
                                              timing.switchLoadWaitPerGiB * (static_cast<double>(size) / (1ull << 30)));
  return std::min(grown, timing.switchLoadWaitMax);
}

std::string App::vramPreCheck(const std::string& name) {
  auto preset = findPreset(name);
  if (!preset) return {};
  auto estimate = system::EstimateModelVRAM(host::resolve_path(appDir_, preset->ModelPath),
                                            preset->MmprojPath.empty() ? std::filesystem::path()
                                                                       : host::resolve_path(appDir_, preset->MmprojPath));
  auto vram = system::GetGPUVRAMBytes();
  if (!vram) {
    log::debug("[vram-check] cannot query GPU VRAM, skip pre-check");
    return {};
  }
  log::info("[vram-check] pre-check",
            {{"model", name}, {"estimated", system::FormatBytes(estimate)}, {"gpu_vram", system::FormatBytes(*vram)}});
  if (*vram >= estimate) return {};
  return fmt::format("显存不足：模型预估需要 {}，GPU 仅有 {}。建议使用更小的量化版本或关闭视觉模型。",
                     system::FormatBytes(estimate), system::FormatBytes(*vram));
}

std::string App::specTypeCompatCheck(const std::string& name) {
  auto preset = findPreset(name);
  if (!preset) return {};
  auto metadata = system::ParseGGUFMetadataCached(host::resolve_path(appDir_, preset->ModelPath));
  std::string specType;
  {
    std::lock_guard lock(serverMu_);
    if (server_) specType = server_->GetSpecType();
  }
  if (!metadata || specType != "draft-mtp" || metadata->HasMTP) return {};
  return fmt::format("当前服务器以 MTP 模式运行，但 {} 不支持 MTP。切换可能导致短暂崩溃后自动恢复，建议重启应用以获得最佳体验。", name);
}

SwitchResult App::SwitchModel(const std::string& modelName) {
  bool hasServer = false;
  {
    std::lock_guard lock(serverMu_);
    hasServer = server_ != nullptr;
  }
  if (!hasServer || !client()) return {.error = "服务器未启动"};
  bool expected = false;
  if (!isSwitching_.compare_exchange_strong(expected, true)) return {.error = "正在切换模型中，请稍候。"};

  if (auto warning = vramPreCheck(modelName); !warning.empty()) {
    log::warn("[router] VRAM pre-check warning", {{"model", modelName}, {"vram_msg", warning}});
    emitSwitchProgress({{"stage", "vram-warning"}, {"model", modelName}, {"message", warning}});
  }
  if (auto warning = specTypeCompatCheck(modelName); !warning.empty()) {
    log::warn("[router] SpecType compatibility warning", {{"model", modelName}, {"spec_msg", warning}});
    emitSwitchProgress({{"stage", "spec-warning"}, {"model", modelName}, {"message", warning}});
  }
  auto previous = switchPrepare(modelName);
  unloadReplacedModel(previous, modelName);
  auto [alreadyLoaded, failure] = switchLoadModel(modelName);
  if (!failure.empty()) return handleSwitchFailure(modelName, previous, failure);
  if (!alreadyLoaded) switchWaitReady(modelName);
  return switchFinalize(modelName, previous);
}

std::string App::switchPrepare(const std::string& name) {
  StopGeneration();
  auto previous = currentModel();
  {
    std::unique_lock lock(switchingToMu_);
    switchingTo_ = name;
  }
  serverReady_ = false;
  llm::ServerStatus switching;
  switching.Switching = true;
  switching.SwitchingTo = name;
  emitStatus(switching);
  emitSwitchProgress({{"stage", "loading"}, {"targetModel", name}});
  return previous;
}

void App::unloadReplacedModel(const std::string& previous, const std::string& next) {
  auto config = getConfig();
  if (previous.empty() || previous == next || config->models_max > 1 || llm::AuxiliaryModels(*config).empty()) return;
  auto engineClient = client();
  if (auto unloaded = engineClient->UnloadModel(appCtx_, previous); !unloaded) {
    log::info("[router] previous model not unloaded before the switch", {{"model", previous}, log::err(unloaded.error())});
    return;
  }
  // The engine answers before the model's process has ended; until then it still counts it.
  const auto deadline = std::chrono::steady_clock::now() + kUnloadWait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = engineClient->GetModelStatus(appCtx_, previous);
    if (!status || status->status == "unloaded" || appCtx_.wait_for(kUnloadPoll)) return;
  }
}

std::pair<bool, std::string> App::switchLoadModel(const std::string& name) {
  auto timeout = calculateLoadTimeout(name);
  log::info("[router] switch model with dynamic timeout", {{"model", name}, {"timeout", timeout}});
  auto engineClient = client();
  bool alreadyLoaded = false;
  if (auto requested = engineClient->LoadModel(appCtx_, name); !requested) {
    if (!isAlreadyRunningError(requested.error())) {
      return {false, loadFailureText(fmt::format("模型加载失败: {}", requested.error().message()))};
    }
    log::info("[router] model is already running/loading, waiting for loaded state", {{"model", name}});
    alreadyLoaded = true;
  }
  emitSwitchProgress({{"stage", "waiting"}, {"targetModel", name}});
  auto loaded = engineClient->WaitForModelLoaded(appCtx_, name, timeout, {.timing = options_.engineTiming.loadPolls});
  if (loaded) return {alreadyLoaded, ""};
  auto reason = loaded.error().message();
  bool died = containsAny(reason, {"failed to load", "crashed", "exit_code", "VRAM released", "disappeared from model list"});
  return {false, loadFailureText(died ? fmt::format("模型加载失败: {}", reason) : fmt::format("模型加载超时: {}", reason))};
}

std::string App::loadFailureText(std::string text) {
  waitForEngineOutputToSettle();
  if (auto oom = detectOOMError(); !oom.empty()) return oom;
  return withHint(std::move(text), getServerStderrHint());
}

void App::waitForEngineOutputToSettle() {
  const auto pause = options_.engineTiming.outputSettlePause;
  auto seen = engineOutput();
  for (int polls = 0; polls < kMaxOutputSettlePolls; ++polls) {
    if (appCtx_.wait_for(pause)) return;
    auto current = engineOutput();
    if (current == seen) return;
    seen = std::move(current);
  }
}

void App::switchWaitReady(const std::string& name) {
  auto ctx = appCtx_.with_timeout(options_.engineTiming.propsDeadline);
  auto engineClient = client();
  bool answeredBefore = false;
  for (int attempt = 1; attempt <= 10; ++attempt) {
    auto props = engineClient->GetServerProps(ctx, name);
    if (props) {
      // A model with a projector may report its media before the projector is in: ask once more.
      if ((props->vision || props->audio) && !answeredBefore) {
        answeredBefore = true;
        if (auto again = engineClient->GetServerProps(ctx, name)) props = std::move(again);
      }
      service_->SetCachedProps(std::move(*props));
      return;
    }
    auto pause = std::chrono::milliseconds(std::min(attempt, 5) * 200);
    if (ctx.wait_for(pause)) return;
  }
}

SwitchResult App::switchFinalize(const std::string& name, const std::string& previous) {
  setCurrentModel(name);
  auto config = getConfig();
  if (config->embedding_model.empty()) {
    if (auto embedder = std::dynamic_pointer_cast<rag::ClientEmbedder>(ragEmbedder_)) embedder->SetModel(name);
  }
  saveSwitchedModelPath(name);
  service_->SetDetectedModelName(name);
  if (auto detected = service_->DetectModelArchitectureForModel(name); !detected) {
    log::error("[router] detect model architecture after switch failed", {log::err(detected.error())});
    auto status = readyStatus(name);
    status.Error = fmt::format("模型架构检测失败: {}", detected.error().message());
    emitStatus(status);
  }
  resetLoraScales();
  emitSwitchProgress({{"stage", "done"}, {"targetModel", name}});
  emitSwitchSuccess(name);
  serverReady_ = true;
  keepAuxiliaryModels(appCtx_);
  {
    std::unique_lock lock(switchingToMu_);
    switchingTo_.clear();
  }
  isSwitching_ = false;
  log::info("[router] model switched", {{"model", name}, {"previous", previous}});
  return {.success = true,
          .current_model = currentModel(),
          .capabilities = service_->GetModelCapabilities(),
          .previous_model = previous};
}

void App::saveSwitchedModelPath(const std::string& name) {
  std::string relative;
  {
    std::shared_lock lock(presetsMu_);
    auto found = presetRelPaths_.find(name);
    if (found == presetRelPaths_.end()) return;
    relative = found->second;
  }
  auto config = *getConfig();
  config.model_path = relative;
  setConfig(config);
  if (auto saved = config::Save(appDir_ / "config.json", config); !saved) {
    log::error("[router] save config after model switch failed", {log::err(saved.error())});
    auto status = readyStatus(name);
    status.Capabilities.reset();
    status.Error = fmt::format("config save failed, model may revert on restart: {}", saved.error().message());
    emitStatus(status);
  }
}

void App::resetLoraScales() {
  auto engineClient = client();
  auto ctx = appCtx_.with_timeout(options_.engineTiming.loraResetDeadline);
  auto adapters = engineClient->GetLoraAdapters(ctx);
  if (!adapters || adapters->empty()) return;
  for (auto& adapter : *adapters) adapter.scale = 0;
  if (auto reset = engineClient->SetLoraAdapters(ctx, *adapters); !reset) {
    log::warn("[router] failed to reset lora adapters after model switch", {log::err(reset.error())});
    return;
  }
  log::info("[router] lora adapters reset to scale=0 after model switch", {{"count", adapters->size()}});
}

llm::ServerStatus App::readyStatus(const std::string& name) {
  llm::ServerStatus status;
  status.Running = true;
  status.ModelReady = true;
  status.CurrentModel = name;
  status.Capabilities = service_->GetModelCapabilities();
  return status;
}

void App::emitSwitchSuccess(const std::string& name) { emitStatus(readyStatus(name)); }

SwitchResult App::handleSwitchFailure(const std::string& name, const std::string& previous, const std::string& failure) {
  log::error("[router] model switch failed", {{"error", failure}});
  emitSwitchProgress({{"stage", "failed"}, {"targetModel", name}});
  {
    std::unique_lock lock(switchingToMu_);
    switchingTo_.clear();
  }
  SwitchResult result{.error = failure, .previous_model = previous};
  if (!previous.empty() && previous != name) {
    result.rolled_back = true;
    result.rollback_success = restorePreviousModel(previous, failure);
  } else {
    emitStatus(errorStatus(failure));
  }
  isSwitching_ = false;
  return result;
}

// A rollback counts only when the previous model really answers again: a load that the
// engine accepts but cannot finish leaves nothing ready.
bool App::restorePreviousModel(const std::string& previous, const std::string& failure) {
  log::info("[router] attempting to restore model", {{"model", previous}});
  auto engineClient = client();
  auto ctx = appCtx_.with_timeout(options_.engineTiming.rollbackWait);
  auto requested = engineClient->LoadModel(ctx, previous);
  bool accepted = requested || isAlreadyRunningError(requested.error());
  const llm::WaitOptions polls{.timing = options_.engineTiming.loadPolls};
  if (accepted && engineClient->WaitForModelLoaded(appCtx_, previous, options_.engineTiming.rollbackWait, polls)) {
    setCurrentModel(previous);
    emitSwitchSuccess(previous);
    serverReady_ = true;
    return true;
  }
  log::error("[router] failed to restore model", {{"model", previous}});
  emitStatus(errorStatus(fmt::format("{}，恢复旧模型也失败", failure)));
  return false;
}

Status App::ReloadModels() {
  auto engineClient = client();
  if (!engineClient) return fail(std::string(kNoClient));
  // The engine learns the models from the preset file, so the file is written first.
  system::InvalidateGGUFCache();
  const PresetState before = presetState();
  if (auto written = generatePresetFile(runningDefault(*engineClient)); !written) {
    log::error("[reload] regenerate preset file failed", {log::err(written.error())});
  }
  if (auto reloaded = reloadPresetFile(*engineClient, before); !reloaded) return wrap(reloaded.error(), "热重载模型列表失败");
  return {};
}

}  // namespace quenlo::app
