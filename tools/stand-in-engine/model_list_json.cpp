/*
 * Turns router snapshots and running models into the JSON that clients read. The list walks the
 * snapshots and gives each model its status, modalities and, while an instance exists, its meta
 * data. The properties come either from the options alone, for the router, or from a
 * RunningModel's profile, for one model. Many fields are constants that only fill out the expected
 * shape, so a changed setting shows only where the code reads it.
 */
#include "model_list_json.h"

#include "flag_table.h"
#include "text_features.h"

#include <chrono>

namespace stand_in {
namespace {

constexpr std::string_view kBuildInfo = "b10470-stand-in";

long long unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Rebuilds the command line of an instance from its settings. A setting "ctx-size" of "4096"
// becomes the two items "--ctx-size" and "4096", while a switch becomes a single flag without a
// value.
Json instance_args(const ModelSnapshot& model, const EngineOptions& options) {
  Json args = Json::array({options.executable});
  for (const auto& [key, value] : model.definition.settings.entries()) {
    // The path is added at the end from model_path, so it is skipped here to avoid giving it
    // twice.
    if (key == "model") continue;
    if (is_switch_key(key)) {
      // Only the text "0" leaves a switch out; any other value yields the bare flag.
      if (value != "0") args.push_back("--" + key);
      continue;
    }
    args.push_back("--" + key);
    args.push_back(value);
  }
  // These come from the snapshot and the definition, not from the settings loop, and close the
  // list in a fixed order.
  for (const auto& item : {std::string("--host"), std::string("127.0.0.1"), std::string("--port"),
                           std::to_string(model.port), std::string("--alias"), model.definition.id,
                           std::string("--model"), model.definition.model_path}) {
    args.push_back(item);
  }
  return args;
}

Json status_json(const ModelSnapshot& model, const EngineOptions& options) {
  Json status = {{"value", model.status}, {"args", instance_args(model, options)}, {"preset", preset_text(model.definition)}};
  // A model that has not failed gets neither key, so clients can test for their presence.
  if (model.failed) {
    status["exit_code"] = model.exit_code;
    status["failed"] = true;
  }
  return status;
}

// Needs a running instance, since the context sizes and file size live in its profile.
Json meta_json(const RunningModel& model) {
  const auto& profile = model.profile;
  return Json{{"vocab_type", 2},
              {"n_vocab", 50263},
              {"n_ctx", profile.n_ctx},
              {"n_ctx_train", profile.n_ctx_train},
              {"n_embd", kEmbeddingSize},
              {"n_params", profile.file_size / 4},
              {"size", profile.file_size},
              {"ftype", "stand-in"}};
}

Json model_entry_json(const ModelSnapshot& model, const EngineOptions& options) {
  Json entry = {{"id", model.definition.id},
                {"aliases", model.definition.aliases},
                {"tags", Json::array()},
                {"object", "model"},
                {"owned_by", "llamacpp"},
                {"created", unix_now()},
                {"status", status_json(model, options)},
                {"architecture", Json{{"input_modalities", model.input_modalities},
                                      {"output_modalities", Json::array({"text"})}}},
                {"source", model.definition.source},
                {"can_remove", false}};
  if (model.running) entry["meta"] = meta_json(*model.running);
  return entry;
}

// The four tool entries follow the one tool_calls flag, so a fault that overrides it changes them
// together; the others are fixed.
Json template_caps_json(const ModelProfile& profile) {
  return Json{{"supports_object_arguments", profile.tool_calls},
              {"supports_parallel_tool_calls", profile.tool_calls},
              {"supports_preserve_reasoning", false},
              {"supports_reasoning_effort", false},
              {"supports_string_content", true},
              {"supports_system_role", true},
              {"supports_tool_calls", profile.tool_calls},
              {"supports_tools", profile.tool_calls},
              {"supports_typed_content", false}};
}

// Only min_p, dry_multiplier and reasoning_format depend on the model. A preset that sets another
// sampling value still sees the constant here.
Json generation_params_json(const RunningModel& model) {
  const auto& settings = model.definition.settings;
  return Json{{"seed", 4294967295LL},
              {"temperature", 0.8},
              {"top_k", 40},
              {"top_p", 0.95},
              {"min_p", settings.get_number("min-p", 0.05)},
              {"repeat_penalty", 1.0},
              {"dry_multiplier", settings.get_number("dry-multiplier", 0.0)},
              {"max_tokens", -1},
              {"n_predict", -1},
              {"stream", false},
              {"reasoning_format", model.profile.reasoning_format},
              {"lora", Json::array()}};
}

}  // namespace

// Keeps the order of the snapshots; with no models, "data" is an empty array, not null.
Json model_list_json(const std::vector<ModelSnapshot>& models, const EngineOptions& options) {
  Json data = Json::array();
  for (const auto& model : models) data.push_back(model_entry_json(model, options));
  return Json{{"data", std::move(data)}, {"object", "list"}};
}

// Describes the router before any model is chosen, hence the null params and the zero n_ctx.
Json router_props_json(const EngineOptions& options) {
  return Json{{"role", "router"},
              {"max_instances", options.models_max},
              {"models_autoload", options.models_autoload},
              {"model_alias", "llama-server"},
              {"model_path", "none"},
              {"default_generation_settings", Json{{"params", nullptr}, {"n_ctx", 0}}},
              {"ui_settings", Json::object()},
              {"build_info", kBuildInfo},
              {"cors_proxy_enabled", false}};
}

// The counterpart of router_props_json for one running model; n_ctx is the effective size from its
// profile, not the raw setting.
Json model_props_json(const RunningModel& model) {
  const auto& profile = model.profile;
  Json props = {
      {"default_generation_settings", Json{{"params", generation_params_json(model)}, {"n_ctx", profile.n_ctx}}},
      {"total_slots", profile.slot_count},
      {"model_alias", model.definition.id},
      {"model_ftype", "stand-in"},
      {"model_path", model.definition.model_path},
      {"modalities", Json{{"vision", profile.vision}, {"video", profile.video}, {"audio", profile.audio}}},
      {"media_marker", "<__media__>"},
      {"endpoint_slots", true},
      {"endpoint_props", false},
      {"endpoint_metrics", false},
      {"ui", true},
      {"ui_settings", Json::object()},
      {"chat_template", profile.chat_template},
      {"chat_template_caps", template_caps_json(profile)}};
  // Only a model with a separate tool-use template sends it; the caps are the reliable signal.
  if (!profile.chat_template_tool_use.empty()) props["chat_template_tool_use"] = profile.chat_template_tool_use;
  // The same two tokens are sent for each model; they are not read from its file.
  props["bos_token"] = "<|endoftext|>";
  props["eos_token"] = "<|im_end|>";
  props["build_info"] = kBuildInfo;
  props["is_sleeping"] = false;
  props["cors_proxy_enabled"] = false;
  return props;
}

}  // namespace stand_in
