/*
 * Works out how a loaded model will behave from its settings, its file header, an optional
 * projector and the faults. Where several sources speak, a fault override beats what the chat
 * template suggests, and a positive context setting beats the header's length. The result is a
 * plain value that later answers read from.
 */
#include "model_profile.h"

#include <algorithm>
#include <filesystem>

namespace stand_in {

// Contains "tools" but not "<think>", so a model without its own template gets tool calls and no
// reasoning unless a fault says otherwise.
const char* const kDefaultChatTemplate =
    "{%- if tools %}{{- '<|im_start|>system\\n# Tools\\n<tools>' }}{%- for tool in tools %}"
    "{{- tool | tojson }}{%- endfor %}{{- '</tools><|im_end|>\\n' }}{%- endif %}"
    "{%- for message in messages %}{{- '<|im_start|>' + message.role + '\\n' + message.content + "
    "'<|im_end|>\\n' }}{%- endfor %}{%- if add_generation_prompt %}{{- '<|im_start|>assistant\\n' }}"
    "{%- endif %}";

ModelProfile make_profile(const ModelDefinition& model, const GgufInfo& header,
                          const GgufInfo* projector, const ModelFaults& faults) {
  const Settings& settings = model.settings;
  ModelProfile profile;
  profile.chat_template = header.chat_template.empty() ? kDefaultChatTemplate : header.chat_template;
  profile.chat_template_tool_use = header.chat_template_tool_use;
  profile.reasoning = faults.reasoning.value_or(profile.chat_template.find("<think>") != std::string::npos);
  profile.tool_calls = faults.tool_calls.value_or(profile.chat_template.find("tools") != std::string::npos);
  if (projector != nullptr) {
    profile.vision = projector->has_vision_encoder;
    profile.audio = projector->has_audio_encoder;
    profile.video = projector->has_video_encoder;
  }
  profile.n_ctx_train = header.context_length.value_or(4096);
  const long long ctx = settings.get_int("ctx-size", 0);
  // Zero or a negative size means the training length, which is 4096 when the header gives none.
  profile.n_ctx = ctx > 0 ? ctx : profile.n_ctx_train;
  profile.n_batch = settings.get_int("batch-size", 2048);
  // A micro-batch never exceeds the batch: with batch-size 256 and no ubatch-size, 512 becomes
  // 256.
  profile.n_ubatch = std::min(settings.get_int("ubatch-size", 512), profile.n_batch);
  profile.reranking = settings.get_bool("reranking", false);
  // Reranking implies embeddings, even when that setting is off.
  profile.embeddings = profile.reranking || settings.get_bool("embeddings", false);
  profile.reasoning_mode = settings.get("reasoning").value_or("auto");
  profile.reasoning_format = settings.get("reasoning-format").value_or("auto");
  profile.reasoning_budget = settings.get_int("reasoning-budget", -1);
  profile.reasoning_budget_message = settings.get("reasoning-budget-message").value_or("");
  const long long parallel = settings.get_int("parallel", 4);
  profile.slot_count = parallel > 0 ? static_cast<int>(parallel) : 4;
  std::error_code error;
  // The error_code form does not throw; a missing file then reports size 0.
  const auto size = std::filesystem::file_size(model.model_path, error);
  profile.file_size = error ? 0 : size;
  return profile;
}

// Text is present for any model and comes first; video is not among the inputs and so is not
// listed.
std::vector<std::string> input_modalities(bool vision, bool audio) {
  std::vector<std::string> modalities = {"text"};
  if (vision) modalities.emplace_back("image");
  if (audio) modalities.emplace_back("audio");
  return modalities;
}

}  // namespace stand_in
