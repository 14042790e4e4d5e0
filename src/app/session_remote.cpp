// Remote mode: the engine is a llama-server somewhere else, at api_base. Nothing is started; a
// watcher probes the engine's health, learns its models when it answers (a router loads them on
// request, a single-model server has just the one), and marks it disconnected when it stops
// answering, probing again after pauses that double up to a bound. Everything the page asks of
// the engine goes through the same client as in local mode.
#include <algorithm>

#include <fmt/format.h>

#include "app/engine_session.h"
#include "common/log.h"

namespace quenlo::app {
namespace {

bool holdsAModel(const llm::ListedModel& model) { return model.status == "loaded" || model.status == "sleeping"; }

std::string disconnectedText(const std::string& address) {
  return fmt::format("远程引擎已断开：{}（正在重试）", address);
}

}  // namespace

bool EngineSession::remoteMode() const {
  MutexLock lock(mu_);
  return shared_.remote.has_value();
}

Status EngineSession::requireLocalEngine(std::string_view operation) const {
  if (!remoteMode()) return {};
  return failf("远程模式下不可用：{}", operation);
}

void EngineSession::runRemote() {
  tasks_.launch("remote engine watch", [this] { watchRemote(); });
}

void EngineSession::watchRemote() {
  auto pause = options_.timing.remoteRetryFirst;
  bool outageReported = false;
  while (!ctx_.done()) {
    auto engineClient = client();
    const bool answers = engineClient && engineClient->HealthCheck(ctx_.with_timeout(options_.timing.propsDeadline));
    if (!answers && !outageReported) {
      loseRemote();
      outageReported = true;
    } else if (answers) {
      // A refused model list counts as an outage already told: it is tried again after the pause.
      outageReported = !remoteLink().Connected && !connectRemote(*engineClient);
    }
    const bool up = remoteLink().Connected;
    if (up) pause = options_.timing.remoteRetryFirst;
    if (ctx_.wait_for(up ? options_.timing.monitorInterval : pause)) return;
    if (!up) pause = std::min(pause * 2, options_.timing.remoteRetryMax);
  }
}

RemoteLink EngineSession::remoteLink() const {
  MutexLock lock(mu_);
  return shared_.remote.value_or(RemoteLink{});
}

bool EngineSession::connectRemote(const llm::Client& engineClient) {
  auto listed = engineClient.GetModelsList(ctx_);
  if (!listed) {
    log::warn("[remote] the engine answers but its model list does not", {log::err(listed.error())});
    emitStatus(errorStatus(fmt::format("远程引擎拒绝了请求：{}", listed.error().message())));
    return false;
  }
  const bool router = std::ranges::any_of(*listed, [](const auto& model) { return !model.status.empty(); });
  adoptRemoteModels(*listed);
  {
    MutexLock lock(mu_);
    shared_.remote->Connected = true;
    shared_.remote->Router = router;
  }
  log::info("[remote] engine connected", {{"address", remoteLink().Address}, {"router", router}, {"models", listed->size()}});
  const auto running = std::ranges::find_if(*listed, [&](const auto& model) { return !router || holdsAModel(model); });
  if (running != listed->end()) {
    setCurrentModel(running->id);
    setReady(true);
    detectModel(running->id, "[remote] detect model failed");
    emitStatus(runningStatus());
    return true;
  }
  emitStatus(runningStatus());
  const std::string name = chooseDefaultModel();
  if (name.empty()) return true;
  tasks_.launch("remote default model", [this, name] {
    if (auto claimed = claim(Claimant::defaultLoad, name)) loadDefaultModel(std::move(*claimed), name);
  });
  return true;
}

// The engine's models as presets: names only, since the files are the engine's business. The
// model of the last run is the default.
void EngineSession::adoptRemoteModels(const std::vector<llm::ListedModel>& listed) {
  const auto held = config();
  std::vector<models::ModelPreset> presets;
  std::map<std::string, std::string> names;
  const std::string source = fmt::format("远程引擎 · {}", remoteLink().Address);
  for (const auto& model : listed) {
    models::ModelPreset preset;
    preset.Name = model.id;
    preset.SourceLabel = source;
    preset.SourceFolder = remoteLink().Address;
    if (model.id == held->model_path) preset.Alias = "default";
    names[model.id] = model.id;
    presets.push_back(std::move(preset));
  }
  if (!presets.empty() && std::ranges::none_of(presets, [](const auto& p) { return p.Alias == "default"; })) {
    presets.front().Alias = "default";
  }
  catalogue_.adopt(std::move(presets), std::move(names));
}

void EngineSession::loseRemote() {
  gate_.loseEngine();
  {
    MutexLock lock(mu_);
    shared_.remote->Connected = false;
  }
  const std::string address = remoteLink().Address;
  log::warn("[remote] engine not answering", {{"address", address}});
  emitStatus(errorStatus(disconnectedText(address)));
}

Status EngineSession::reloadRemoteModels() {
  auto engineClient = client();
  if (!engineClient) return fail(std::string(kNoClient));
  auto listed = engineClient->GetModelsList(ctx_);
  if (!listed) return wrap(listed.error(), "读取远程模型列表失败");
  adoptRemoteModels(*listed);
  return {};
}

ServerStatus EngineSession::remoteStatus() {
  const RemoteLink link = remoteLink();
  if (!link.Connected) return errorStatus(disconnectedText(link.Address));
  return runningStatus();
}

}  // namespace quenlo::app
