// What a multimodal projector file encodes, read from its GGUF header.
#pragma once

#include <filesystem>

namespace quenlo::models {

struct MmprojCapabilities {
  bool vision = false;
  bool audio = false;
  bool video = false;

  bool operator==(const MmprojCapabilities&) const = default;
};

// The boolean keys clip.has_vision_encoder, clip.has_audio_encoder and clip.has_video_encoder;
// a missing key, a value of another type or an unreadable file counts as false. A relative
// `path` is taken inside `app_dir`. Each file is read once while its size and time stay.
MmprojCapabilities ReadMmprojCapabilities(const std::filesystem::path& path,
                                          const std::filesystem::path& app_dir = {});

}  // namespace quenlo::models
