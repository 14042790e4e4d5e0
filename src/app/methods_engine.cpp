// The engine methods of the page that need more than the engine session: the reasoning stop
// (the running answer's id), the model's capabilities, the LoRA file dialog and the parameter
// report of the settings page.
#include "app/app.h"
#include "common/log.h"
#include "host/app_dir.h"
#include "system/gguf.h"
#include "system/smart_params.h"

namespace quenlo::app {
namespace {

// Bounds the stop request to the engine, so that the page's call does not wait on an engine that
// gives no answer.
constexpr auto kStopThinkingDeadline = std::chrono::seconds(5);

nlohmann::ordered_json hardwareReport(const system::HardwareInfo& hw) {
  return {{"cpu_cores", hw.CPUCores},   {"has_gpu", hw.HasGPU},          {"gpu_name", hw.GPUName},
          {"gpu_vram_mb", hw.GPUVRAMMB}, {"rpc_worker_mb", hw.RPCWorkerMB}};
}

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

// These are the computed values before the configuration has its say: CalculateSmartParams
// receives only the hardware and the model path. The keys match those of overridesReport, so that
// the page can pair a value with its flag; a new override needs the same key in both.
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
  // What counts as "set" differs by field. For gpu_layers, threads and batch_size only a positive
  // number does, so threads 0 gives false and 8 gives true. For context_size anything but 0 does,
  // so -1 gives true. flash_attn and mlock are optionals, so an explicit false is an override too.
  return {{"gpu_layers", c.gpu_layers > 0},         {"flash_attn", c.flash_attn.has_value()},
          {"mlock", c.mlock.has_value()},           {"threads", c.threads > 0},
          {"batch_size", c.batch_size > 0},         {"context_size", c.context_size != 0},
          {"cache_type_k", !c.cache_type_k.empty()}, {"cache_type_v", !c.cache_type_v.empty()},
          {"spec_type", !c.spec_type.empty()}};
}

}  // namespace

// Needs an engine client, a ready service and a running answer, checked in that order, each with
// its own message. The completion ID tells the engine which answer to act on, so an empty one is
// refused here instead of being sent.
Status App::StopThinking() {
  auto engineClient = client();
  if (!engineClient) return fail(std::string(kNoClient));
  if (!ready_ || !service_) return fail("服务未初始化");
  const std::string completionID = service_->GetCurrentCompletionID();
  if (completionID.empty()) return fail("当前没有正在进行的推理");
  return engineClient->StopThinking(appCtx_.with_timeout(kStopThinkingDeadline), completionID);
}

llm::ModelCapabilities App::GetModelCapabilities() {
  // Both are tested because the page may ask before start-up is done; it then gets default
  // capabilities, not an error.
  if (ready_ && service_) return service_->GetModelCapabilities();
  return llm::ModelCapabilities{};  // text input only
}

Result<std::string> App::SelectLoraFile() {
  auto chosen = options_.desktop->OpenFile(
      "选择 LoRA 适配器", {{"LoRA 适配器文件", "*.gguf;*.bin;*.safetensors"}, {"所有文件", "*.*"}});
  if (!chosen) return wrap(chosen.error(), "选择文件失败");
  return chosen;
}

// Before start-up has detected the hardware the report has no hardware and assumes none.
Result<SmartParamsInfo> App::GetSmartParams() {
  // The report describes this computer's hardware and a model file on its disk, so it is refused
  // when the session does not use a local engine.
  if (auto local = session_->requireLocalEngine("智能参数（本机硬件与模型文件）"); !local) return std::unexpected(local.error());
  const config::Config config = GetConfig();
  // Resolved once and used for both the metadata and the calculation, so the two parts of the
  // report describe the same file.
  const auto modelPath = host::resolve_path(options_.appDir, config.model_path);
  const auto hardware = session_->hardware();
  SmartParamsInfo info;
  if (hardware) info.hardware = hardwareReport(*hardware);
  // An unreadable or missing model file is no error: the model part keeps its default and the
  // parameters are still calculated. The hardware part above is left out in the same way.
  if (auto meta = system::ParseGGUFMetadataCached(modelPath)) info.model = modelReport(*meta);
  info.params = paramsReport(system::CalculateSmartParams(hardware.value_or(system::HardwareInfo{}), modelPath));
  info.overrides = overridesReport(config);
  return info;
}

}  // namespace quenlo::app
