// Reads the few header values of a GGUF file that shape how a model behaves here: its chat
// template (reasoning and tool use follow from it), context length and, for a projector file,
// which media it encodes. A file that is not GGUF, or whose tensor data runs past its end (a
// download cut short), fails to load, as it does in the real engine.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace stand_in {

struct GgufInfo {
  std::optional<long long> context_length;
  std::string chat_template;
  std::string chat_template_tool_use;
  bool has_vision_encoder = false;
  bool has_audio_encoder = false;
  bool has_video_encoder = false;
};

// How the model loader's own refusals begin (the header reader's begin with "gguf_").
inline constexpr std::string_view kModelLoadError = "llama_model_load: error loading model: ";

// The error reads like the engine's own loader messages.
std::expected<GgufInfo, std::string> read_gguf_header(const std::string& path);

}  // namespace stand_in
