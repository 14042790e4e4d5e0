// The engine methods the page calls straight on the session: token counts, the chat template,
// LoRA adapters and slot save/restore, each under a deadline of its own.
#include <algorithm>
#include <cctype>

#include "app/engine_session.h"
#include "common/log.h"

namespace quenlo::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kAuxiliaryDeadline = 10s;
constexpr auto kLongDeadline = 30s;

// Runs `call` with the engine client under a deadline; "客户端未初始化" without a client.
template <typename Call>
auto withClient(const std::shared_ptr<llm::Client>& engineClient, const Context& parent,
                std::chrono::seconds deadline, Call&& call) -> decltype(call(*engineClient, parent)) {
  if (!engineClient) return fail(std::string(kNoClient));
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

}  // namespace

Result<int64_t> EngineSession::countTokens(const std::vector<llm::ChatMessage>& messages) {
  return withClient(client(), ctx_, kAuxiliaryDeadline,
                    [&](llm::Client& engine, const Context& ctx) { return engine.CountTokens(ctx, messages); });
}

Result<std::vector<int64_t>> EngineSession::tokenize(const std::string& text) {
  return withClient(client(), ctx_, kAuxiliaryDeadline,
                    [&](llm::Client& engine, const Context& ctx) { return engine.Tokenize(ctx, text); });
}

Result<std::string> EngineSession::applyTemplate(const std::vector<llm::ChatMessage>& messages) {
  return withClient(client(), ctx_, kAuxiliaryDeadline,
                    [&](llm::Client& engine, const Context& ctx) { return engine.ApplyTemplate(ctx, messages); });
}

// The engine lists the adapters with the scale they started with; the scales the user set for
// the current model are laid over them.
Result<std::vector<llm::LoraAdapter>> EngineSession::loraAdapters() {
  auto adapters = withClient(client(), ctx_, kAuxiliaryDeadline,
                             [&](llm::Client& engine, const Context& ctx) { return engine.GetLoraAdapters(ctx); });
  if (!adapters) return adapters;
  const std::string current = currentModel();
  MutexLock lock(mu_);
  auto held = shared_.loraScales.find(current);
  if (held == shared_.loraScales.end()) return adapters;
  for (auto& adapter : *adapters) {
    auto set = std::ranges::find(held->second, adapter.id, &llm::LoraScale::id);
    if (set != held->second.end()) adapter.scale = set->scale;
  }
  return adapters;
}

// The scales belong to the model they were set for: one read before the call, so a switch that
// ends meanwhile does not file them under the next model.
Status EngineSession::setLoraAdapters(const std::vector<llm::LoraAdapter>& adapters) {
  const std::string model = currentModel();
  auto applied = withClient(client(), ctx_, kLongDeadline,
                            [&](llm::Client& engine, const Context& ctx) { return engine.SetLoraAdapters(ctx, adapters); });
  if (!applied) return applied;
  std::vector<llm::LoraScale> scales;
  for (const auto& adapter : adapters) scales.push_back({adapter.id, adapter.scale});
  MutexLock lock(mu_);
  shared_.loraScales[model] = std::move(scales);
  return {};
}

Result<std::vector<llm::SlotInfo>> EngineSession::slots() {
  return withClient(client(), ctx_, kAuxiliaryDeadline,
                    [&](llm::Client& engine, const Context& ctx) { return engine.GetSlots(ctx); });
}

Status EngineSession::saveSlot(int64_t slot) { return slotAction(slot, true); }

Status EngineSession::restoreSlot(int64_t slot) { return slotAction(slot, false); }

Status EngineSession::slotAction(int64_t slot, bool save) {
  auto engineClient = client();
  if (!engineClient) return fail(std::string(kNoClient));
  const SlotTexts& texts = save ? kSaveTexts : kRestoreTexts;
  const std::string model = engineClient->GetCurrentModel();
  if (model.empty()) return failf("{}: no model is loaded", texts.build);
  const Context ctx = ctx_.with_timeout(kLongDeadline);
  const std::string fileName = slotFileName(model, slot);
  auto done = save ? engineClient->SaveSlot(ctx, slot, fileName) : engineClient->RestoreSlot(ctx, slot, fileName);
  if (!done && done.error().is(llm::kSlotRefused)) return failf("{} {}", texts.status, done.error().message());
  if (!done) return wrap(done.error(), texts.send);
  log::info(texts.done, {{"slot_id", slot}});
  return {};
}

}  // namespace quenlo::app
