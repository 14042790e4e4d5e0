/*
 * Gives the page access to the engine session and builds the settings' parameter report. Most
 * bindings forward straight to the session and work without the running record. StopThinking and
 * GetModelCapabilities also need the chat service, which exists only once start-up has published
 * that record. GetSmartParams combines hardware, model file and configuration through the small
 * JSON builders at the top, whose key names are the contract with the page.
 */
#include "app/engine_methods.h"

#include "app/running_binding.h"
#include "chat/service.h"
#include "common/log.h"
#include "host/app_dir.h"
#include "system/gguf.h"
#include "system/smart_params.h"

namespace quenlo::app {
namespace {

// Limits the stop request alone, not the answer it interrupts.
constexpr auto kStopThinkingDeadline = std::chrono::seconds(5);

nlohmann::ordered_json hardwareReport(const system::HardwareInfo& hw) {
  return {{"cpu_cores", hw.CPUCores},   {"has_gpu", hw.HasGPU},          {"gpu_name", hw.GPUName},
          {"gpu_vram_mb", hw.GPUVRAMMB}, {"rpc_worker_mb", hw.RPCWorkerMB}};
}

// The size is converted from bytes by dividing by 1,048,576, so a file of 4,294,967,296 bytes is
// reported as 4096.
nlohmann::ordered_json modelReport(const system::GGUFMetadata& meta) {
  return {{"architecture", meta.Architecture},
          {"block_count", meta.BlockCount},
          {"embedding_length", meta.EmbeddingLength},
          {"context_length", meta.ContextLength},
          {"file_size_mb", meta.FileSize / (1024 * 1024)},
          {"expert_count", meta.ExpertCount},
          {"expert_used", meta.ExpertUsed},
          {"has_mtp", meta.HasMTP},
          {"has_reasoning", meta.HasReasoning},
          {"n_params", meta.NParams},
          {"size_label", meta.SizeLabel}};
}

// Holds the computed values before any override. Each key in overridesReport also appears here
// under the same name, so the two can be matched; keep them in step when renaming one.
nlohmann::ordered_json paramsReport(const system::SmartParams& p) {
  return {{"gpu_layers", p.GPULayers},         {"threads", p.Threads},
          {"batch_size", p.BatchSize},         {"ubatch_size", p.UBatchSize},
          {"flash_attn", p.FlashAttn},         {"cache_type_k", p.CacheTypeK},
          {"cache_type_v", p.CacheTypeV},      {"mlock", p.Mlock},
          {"mmproj_offload", p.MmprojOffload}, {"context_size", p.ContextSize},
          {"spec_type", p.SpecType},           {"spec_draft_n_max", p.SpecDraftNMax},
          {"spec_draft_n_min", p.SpecDraftNMin}, {"ngram_mod_n_min", p.NgramModNMin},
          {"ngram_mod_n_max", p.NgramModNMax}, {"ngram_mod_n_match", p.NgramModNMatch}};
}

// Which computed values the configuration replaces.
nlohmann::ordered_json overridesReport(const config::Config& c) {
  // Each setting has its own mark for "not set". Counts must be positive, so gpu_layers of 0 or -1
  // is no override, whereas context_size counts whenever it is not 0, even if negative. The
  // optional switches count once they hold a value, so an explicit false is an override too.
  return {{"gpu_layers", c.gpu_layers > 0},         {"flash_attn", c.flash_attn.has_value()},
          {"mlock", c.mlock.has_value()},           {"threads", c.threads > 0},
          {"batch_size", c.batch_size > 0},         {"context_size", c.context_size != 0},
          {"cache_type_k", !c.cache_type_k.empty()}, {"cache_type_v", !c.cache_type_v.empty()},
          {"spec_type", !c.spec_type.empty()}};
}

}  // namespace

void EngineMethods::registerMethods(bridge::Dispatcher& d) {
  using bridge::bind_method;
  // The closures outlive this function, yet may capture this name by reference: it is itself a
  // reference, so they reach the session and not a local variable.
  EngineSession& engine = deps_.engine;
  bind_method(d, "GetServerStatus", [&] { return engine.status(); });
  bind_method(d, "GetServerLogs", [&] { return engine.engineOutput(); });
  bind_method(d, "GetAvailableModels", [&] { return engine.availableModels(); });
  bind_method(d, "SwitchModel", [&](const std::string& name) { return engine.switchModel(name); });
  bind_method(d, "ReloadModels", [&] { return engine.reloadModels(); });
  bind_method(d, "DeleteModel", [&](const std::string& name) { return engine.deleteModel(name); });
  bind_method(d, "GetSetupState", [&] { return engine.setupState(); });
  bind_method(d, "CountTokens", [&](const std::vector<llm::ChatMessage>& messages) { return engine.countTokens(messages); });
  bind_method(d, "Tokenize", [&](const std::string& text) { return engine.tokenize(text); });
  bind_method(d, "ApplyTemplate",
              [&](const std::vector<llm::ChatMessage>& messages) { return engine.applyTemplate(messages); });
  bind_method(d, "GetLoraAdapters", [&] { return engine.loraAdapters(); });
  bind_method(d, "SetLoraAdapters",
              [&](const std::vector<llm::LoraAdapter>& adapters) { return engine.setLoraAdapters(adapters); });
  bind_method(d, "GetSlots", [&] { return engine.slots(); });
  bind_method(d, "SaveSlot", [&](int64_t slot) { return engine.saveSlot(slot); });
  bind_method(d, "RestoreSlot", [&](int64_t slot) { return engine.restoreSlot(slot); });

  // Needs the running record because the id of the answer to interrupt comes from the chat
  // service.
  bindRunning(d, deps_.running, "StopThinking", [this](const Running& r) { return StopThinking(r); }, "服务未初始化");
  bind_method(d, "GetModelCapabilities", [this] { return GetModelCapabilities(); });
  bind_method(d, "GetSmartParams", [this] { return GetSmartParams(); });
  bind_method(d, "SelectLoraFile", [this] { return SelectLoraFile(); });
}

// Needs both an engine client and an answer in progress, and each missing one has its own error
// text. The answer may still end between reading its id and the request, in which case the
// engine's reply decides the result.
Status EngineMethods::StopThinking(const Running& running) {
  auto engineClient = deps_.engine.client();
  if (!engineClient) return fail(std::string(kNoClient));
  const std::string completionID = running.service.GetCurrentCompletionID();
  if (completionID.empty()) return fail("当前没有正在进行的推理");
  return engineClient->StopThinking(deps_.ctx.with_timeout(kStopThinkingDeadline), completionID);
}

llm::ModelCapabilities EngineMethods::GetModelCapabilities() {
  // The pointer is null until start-up publishes the record. This method checks it itself, so an
  // early call gets default capabilities instead of an error.
  if (const Running* running = deps_.running.get()) return running->service.GetModelCapabilities();
  return llm::ModelCapabilities{};
}

// A cancelled dialog is a success with an empty path, so callers must test for that before using
// the result.
Result<std::string> EngineMethods::SelectLoraFile() {
  auto chosen = deps_.desktop.OpenFile(
      "选择 LoRA 适配器", {{"LoRA 适配器文件", "*.gguf;*.bin;*.safetensors"}, {"所有文件", "*.*"}});
  if (!chosen) return wrap(chosen.error(), "选择文件失败");
  return chosen;
}

// Refused for an engine that is not local, since the report describes this machine's hardware and
// model file. After that check, missing hardware or metadata only leaves its section unfilled and
// does not fail the call.
Result<SmartParamsInfo> EngineMethods::GetSmartParams() {
  if (auto local = deps_.engine.requireLocalEngine("智能参数（本机硬件与模型文件）"); !local) {
    return std::unexpected(local.error());
  }
  // One copy serves both the model path and the overrides, so a settings change midway cannot mix
  // two configurations in a report.
  const config::Config config = deps_.config.current();
  const auto modelPath = host::resolve_path(deps_.appDir, config.model_path);
  const auto hardware = deps_.engine.hardware();
  SmartParamsInfo info;
  if (hardware) info.hardware = hardwareReport(*hardware);
  if (auto meta = system::ParseGGUFMetadataCached(modelPath)) info.model = modelReport(*meta);
  // Parameters are computed even when the metadata could not be parsed; undetected hardware is
  // replaced by a default record.
  info.params = paramsReport(system::CalculateSmartParams(hardware.value_or(system::HardwareInfo{}), modelPath));
  info.overrides = overridesReport(config);
  return info;
}

}  // namespace quenlo::app
