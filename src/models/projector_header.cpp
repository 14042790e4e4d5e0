#include "models/projector_header.h"

#include "system/gguf.h"

namespace quenlo::models {
namespace {

bool flag(const system::GGUFKeyValues& pairs, const std::string& key) {
  auto found = pairs.find(key);
  if (found == pairs.end()) return false;
  const bool* value = std::get_if<bool>(&found->second);
  return value != nullptr && *value;
}

}  // namespace

MmprojCapabilities ReadMmprojCapabilities(const std::filesystem::path& path,
                                          const std::filesystem::path& app_dir) {
  auto pairs = system::ParseGGUFKV(path.is_relative() ? app_dir / path : path);
  if (!pairs) return {};
  return {flag(*pairs, "clip.has_vision_encoder"), flag(*pairs, "clip.has_audio_encoder"),
          flag(*pairs, "clip.has_video_encoder")};
}

}  // namespace quenlo::models
