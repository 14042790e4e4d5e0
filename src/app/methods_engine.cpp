// The engine methods of the page that forward to the running engine: reasoning stop, output
// lines, model deletion, capabilities, the auxiliary endpoints, LoRA adapters and slot
// save/restore.
#include <algorithm>
#include <cctype>

#include "app/app.h"
#include "common/log.h"

namespace quenlo::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kAuxiliaryDeadline = 10s;
constexpr auto kLongDeadline = 30s;
constexpr auto kStopThinkingDeadline = 5s;

namespace fs = std::filesystem;

Error noClient() { return Error(std::string(kNoClient)); }

// Runs `call` with the engine client under a deadline; "客户端未初始化" without a client.
template <typename Call>
auto withClient(const std::shared_ptr<llm::Client>& engineClient, const Context& parent,
                std::chrono::seconds deadline, Call&& call) -> decltype(call(*engineClient, parent)) {
  if (!engineClient) return std::unexpected(noClient());
  return call(*engineClient, parent.with_timeout(deadline));
}

struct SlotTexts {
  std::string_view build;
  std::string_view send;
  std::string_view status;
  std::string_view done;
};
constexpr SlotTexts kSaveTexts{"创建保存 slot 请求失败", "保存 slot 请求失败", "保存 slot 返回状态",
                               "[app] SaveSlot: KV cache saved successfully"};
constexpr SlotTexts kRestoreTexts{"创建恢复 slot 请求失败", "恢复 slot 请求失败", "恢复 slot 返回状态",
                                  "[app] RestoreSlot: KV cache restored successfully"};

// The engine's file for a slot of a model, inside its --slot-save-path folder. Named after the
// model too, so that a cache is never restored into another model; characters the engine might
// refuse in a file name become '_'.
std::string slotFileName(const std::string& model, int64_t slot) {
  std::string safe = model;
  for (char& c : safe) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') c = '_';
  }
  return fmt::format("slot-{}-{}.bin", safe, slot);
}

// A model's files: its own, and its projector unless another model uses it too.
std::vector<fs::path> modelFiles(const std::vector<llm::ModelPreset>& presets, const llm::ModelPreset& model) {
  std::vector<fs::path> files{model.ModelPath};
  const bool shared = std::ranges::count(presets, model.MmprojPath, &llm::ModelPreset::MmprojPath) > 1;
  if (!model.MmprojPath.empty() && !shared) files.emplace_back(model.MmprojPath);
  return files;
}

Status removeFiles(const std::vector<fs::path>& files) {
  for (const auto& file : files) {
    std::error_code error;
    fs::remove(file, error);
    if (error) return failf("删除模型文件失败: {}: {}", file.string(), error.message());
  }
  return {};
}

// An unload of a model that is not running is refused; that is what deletion wants anyway.
bool notRunning(const Error& error) { return error.message().find("not running") != std::string::npos; }

}  // namespace

Status App::StopThinking() {
  auto engineClient = client();
  if (!engineClient) return std::unexpected(noClient());
  if (!ready_ || !service_) return fail("服务未初始化");
  const std::string completionID = service_->GetCurrentCompletionID();
  if (completionID.empty()) return fail("当前没有正在进行的推理");
  return engineClient->StopThinking(appCtx_.with_timeout(kStopThinkingDeadline), completionID);
}

std::string App::GetServerLogs() {
  std::lock_guard lock(serverMu_);
  return server_ ? server_->LastOutput() : std::string();
}

// The engine deletes only models it downloaded itself and calls the files of the models folder
// "not removable": they are removed here once no instance runs from them, and the engine then
// re-reads a preset file without them.
Status App::DeleteModel(const std::string& modelName) {
  auto engineClient = client();
  if (!engineClient) return std::unexpected(noClient());
  std::vector<fs::path> files;
  {
    std::shared_lock lock(presetsMu_);
    auto model = std::ranges::find(presets_, modelName, &llm::ModelPreset::Name);
    if (model == presets_.end()) return failf("模型不存在: {}", modelName);
    files = modelFiles(presets_, *model);
  }
  const Context ctx = appCtx_.with_timeout(kLongDeadline);
  if (auto unloaded = engineClient->UnloadModel(ctx, modelName); !unloaded && !notRunning(unloaded.error())) {
    return wrap(unloaded.error(), "卸载模型失败");
  }
  if (auto removed = removeFiles(files); !removed) return removed;
  log::info("[app] DeleteModel: model files removed", {{"model", modelName}, {"files", files.size()}});
  const PresetState before = presetState();
  if (auto regenerated = generatePresetFile(runningDefault(*engineClient)); !regenerated) {
    return wrap(regenerated.error(), "更新模型预设失败");
  }
  if (auto reloaded = reloadPresetFile(*engineClient, before); !reloaded) return reloaded;
  if (modelName == currentModel()) switchAwayFromDeletedModel();
  return {};
}

// The page tells the user that deleting the current model switches to the default one.
void App::switchAwayFromDeletedModel() {
  serverReady_ = false;
  setCurrentModel("");
  std::string next;
  {
    std::shared_lock lock(presetsMu_);
    auto marked = std::ranges::find(presets_, "default", &llm::ModelPreset::Alias);
    if (marked != presets_.end()) next = marked->Name;
  }
  if (!next.empty()) tasks_.launch("switch to the default model", [this, next] { SwitchModel(next); });
}

llm::ModelCapabilities App::GetModelCapabilities() {
  if (ready_ && service_) return service_->GetModelCapabilities();
  return llm::ModelCapabilities{};  // text input only
}

Result<int64_t> App::CountTokens(const std::vector<llm::ChatMessage>& messages) {
  return withClient(client(), appCtx_, kAuxiliaryDeadline,
                    [&](llm::Client& engine, const Context& ctx) { return engine.CountTokens(ctx, messages); });
}

Result<std::vector<int64_t>> App::Tokenize(const std::string& text) {
  return withClient(client(), appCtx_, kAuxiliaryDeadline,
                    [&](llm::Client& engine, const Context& ctx) { return engine.Tokenize(ctx, text); });
}

Result<std::string> App::ApplyTemplate(const std::vector<llm::ChatMessage>& messages) {
  return withClient(client(), appCtx_, kAuxiliaryDeadline,
                    [&](llm::Client& engine, const Context& ctx) { return engine.ApplyTemplate(ctx, messages); });
}

Result<std::vector<llm::LoraAdapter>> App::GetLoraAdapters() {
  return withClient(client(), appCtx_, kAuxiliaryDeadline,
                    [&](llm::Client& engine, const Context& ctx) { return engine.GetLoraAdapters(ctx); });
}

Status App::SetLoraAdapters(const std::vector<llm::LoraAdapter>& adapters) {
  return withClient(client(), appCtx_, kLongDeadline,
                    [&](llm::Client& engine, const Context& ctx) { return engine.SetLoraAdapters(ctx, adapters); });
}

Result<std::vector<llm::SlotInfo>> App::GetSlots() {
  return withClient(client(), appCtx_, kAuxiliaryDeadline,
                    [&](llm::Client& engine, const Context& ctx) { return engine.GetSlots(ctx); });
}

Result<std::string> App::SelectLoraFile() {
  auto chosen = options_.desktop->OpenFile(
      "选择 LoRA 适配器", {{"LoRA 适配器文件", "*.gguf;*.bin;*.safetensors"}, {"所有文件", "*.*"}});
  if (!chosen) return wrap(chosen.error(), "选择文件失败");
  return chosen;
}

Status App::SaveSlot(int64_t slot) { return slotAction(slot, true); }

Status App::RestoreSlot(int64_t slot) { return slotAction(slot, false); }

Status App::slotAction(int64_t slot, bool save) {
  auto engineClient = client();
  if (!engineClient) return std::unexpected(noClient());
  const SlotTexts& texts = save ? kSaveTexts : kRestoreTexts;
  const std::string model = engineClient->GetCurrentModel();
  if (model.empty()) return failf("{}: no model is loaded", texts.build);
  const Context ctx = appCtx_.with_timeout(kLongDeadline);
  const std::string fileName = slotFileName(model, slot);
  auto done = save ? engineClient->SaveSlot(ctx, slot, fileName) : engineClient->RestoreSlot(ctx, slot, fileName);
  if (!done && done.error().is(llm::kSlotRefused)) return failf("{} {}", texts.status, done.error().message());
  if (!done) return wrap(done.error(), texts.send);
  log::info(texts.done, {{"slot_id", slot}});
  return {};
}

}  // namespace quenlo::app
