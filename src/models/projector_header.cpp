/*
 * Answers which inputs a projector handles from its GGUF header, remembering the answers in a map
 * shared by all calls. An entry counts only while size and modification time match; if the stamp
 * ends in an error, the map is neither consulted nor filled.
 */
#include "models/projector_header.h"

#include <map>
#include <mutex>
#include <utility>

#include "system/gguf.h"

namespace quenlo::models {
namespace {

constexpr size_t kRememberedProjectors = 1024;

struct FileStamp {
  std::uintmax_t size = 0;
  std::filesystem::file_time_type modified;
  bool operator==(const FileStamp&) const = default;
};

bool flag(const system::GGUFKeyValues& pairs, const std::string& key) {
  auto found = pairs.find(key);
  if (found == pairs.end()) return false;
  const bool* value = std::get_if<bool>(&found->second);
  return value != nullptr && *value;
}

}  // namespace

MmprojCapabilities ReadMmprojCapabilities(const std::filesystem::path& path,
                                          const std::filesystem::path& app_dir) {
  const std::filesystem::path file = path.is_relative() ? app_dir / path : path;
  // Read once per file as it stands: every scan of the folders asks again, and a header may
  // be large.
  std::error_code error;
  // Taken before the parse, so a file rewritten meanwhile is stored under its old stamp and read
  // again next time.
  const FileStamp stamp{std::filesystem::file_size(file, error), std::filesystem::last_write_time(file, error)};
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::pair<FileStamp, MmprojCapabilities>> read;
  if (!error) {
    std::lock_guard lock(mutex);
    if (auto known = read.find(file); known != read.end() && known->second.first == stamp) return known->second.second;
  }
  // Parsed without the lock, so a slow read does not hold up other callers; two threads may parse
  // the same file, and the later result stays.
  auto pairs = system::ParseGGUFKV(file);
  MmprojCapabilities caps;
  if (pairs) {
    caps = {flag(*pairs, "clip.has_vision_encoder"), flag(*pairs, "clip.has_audio_encoder"),
            flag(*pairs, "clip.has_video_encoder")};
  }
  if (!error) {
    std::lock_guard lock(mutex);
    // A full map is emptied outright; dropped files are parsed again when asked for.
    if (read.size() >= kRememberedProjectors) read.clear();
    read.insert_or_assign(file, std::pair{stamp, caps});
  }
  return caps;
}

}  // namespace quenlo::models
