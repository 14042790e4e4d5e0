// config.json on disk: loading (with the repair of string-wrapped files and the fall-back to
// defaults for invalid values), the raw view for legacy keys, and saving.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include <fmt/chrono.h>

#include "common/json_text.h"
#include "config/config.h"
#include "common/file_io.h"
#include "config/invalid_copy.h"
#include "config/parse_json.h"

namespace quenlo::config {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr mode_t kConfigMode = 0644;
constexpr int kIndent = 2;

// One save at a time, so two writers cannot interleave their renames out of order with their
// content, and a repair at load cannot race a save from the settings page.
std::mutex& save_mutex() {
  static std::mutex mutex;
  return mutex;
}

Status write_object_locked(const fs::path& path, const Json& object) {
  return replaceFile(path, json_text::write(object, kIndent), kConfigMode);
}

Status write_object(const fs::path& path, const Json& object) {
  std::scoped_lock lock(save_mutex());
  return write_object_locked(path, object);
}

// A file written by an older version as one JSON string holding the object text.
bool looks_wrapped(std::string_view content) {
  size_t start = content.find_first_not_of(" \t\r\n");
  return start != content.npos && content[start] == '"';
}

// The text inside a string-wrapped file, when the content is one.
std::optional<std::string> unwrap(std::string_view content) {
  if (!looks_wrapped(content)) return std::nullopt;
  Result<Json> outer = parseJsonText(content);
  if (!outer || !outer->is_string()) return std::nullopt;
  return outer->get<std::string>();
}

struct DecodedFile {
  Config config;
  Json object;           // the decoded object, for keys the record does not have
  std::string text;      // the object's own text (inside the string for a wrapped file)
  bool wrapped = false;
};

Result<DecodedFile> decode_text(std::string text, bool wrapped) {
  Result<Json> object = parseJsonText(text);
  if (!object) return std::unexpected(object.error());
  Result<Config> config = FromJson(*object);
  if (!config) return std::unexpected(config.error());
  return DecodedFile{std::move(*config), std::move(*object), std::move(text), wrapped};
}

Result<DecodedFile> decode_file(std::string_view content) {
  Result<DecodedFile> direct = decode_text(std::string(content), false);
  if (direct) return direct;
  std::optional<std::string> inner = unwrap(content);
  if (!inner) return direct;
  Result<DecodedFile> unwrapped = decode_text(std::move(*inner), true);
  if (!unwrapped) return wrap(unwrapped.error(), "string-wrapped content");
  return unwrapped;
}

// Adds to `object` (a written record) the members of `stored` it has no place for, but for the
// top-level ones in `dropped`: the web search keys of older files wait there until start-up
// moves them into the database, and a newer version's members wait for it.
void keep_unknown_members(Json& object, const Json& stored, std::initializer_list<std::string_view> dropped) {
  if (!stored.is_object()) return;
  for (const auto& [key, value] : stored.items()) {
    if (object.contains(key) || std::ranges::find(dropped, std::string_view(key)) != dropped.end()) continue;
    object[key] = value;
  }
}

// Rewrites a wrapped file as a plain object, its unknown members kept.
void repair_wrapped(const fs::path& path, const DecodedFile& decoded) {
  Json repaired = ToJson(decoded.config);
  keep_unknown_members(repaired, decoded.object, {});
  // A failed repair changes nothing for this run; the next load tries again.
  (void)write_object(path, repaired);
}

// A time-stamped line ("2024/05/01 15:04:05 message") on standard error.
void warn_on_stderr(std::string_view message) {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  fmt::print(stderr, "{:%Y/%m/%d %H:%M:%S} {}\n", fmt::localtime(now), message);
}

// Undecodable content stops start-up, yet anything that saves the settings afterwards replaces
// config.json: a copy is kept before that can happen, and the error says where it is.
std::unexpected<Error> undecodable(const fs::path& path, std::string_view content, const Error& reason) {
  Error error = reason.wrap("解析配置文件失败");
  Result<fs::path> copy = keepInvalidCopy(path, content, std::chrono::system_clock::now());
  std::string note = copy ? fmt::format("已保留原配置文件副本: {}", copy->string())
                          : fmt::format("保留原配置文件副本失败: {}", copy.error().message());
  return std::unexpected(Error(fmt::format("{}\n{}", error.message(), note), error.kind()));
}

// Invalid values: run on defaults, keep the user's file as it is, and a copy of it aside.
LoadResult reject(const fs::path& path, std::string_view content, const Error& reason) {
  warn_on_stderr(fmt::format("警告: 配置校验失败: {}，回退到默认配置", reason.message()));
  RejectedFile rejected{.reason = reason};
  Result<fs::path> copy = keepInvalidCopy(path, content, std::chrono::system_clock::now());
  if (copy) {
    rejected.kept_copy = *copy;
    warn_on_stderr(fmt::format("已保留原配置文件副本: {}", copy->string()));
  } else {
    rejected.copy_error = copy.error();
    warn_on_stderr(fmt::format("保留原配置文件副本失败: {}", copy.error().message()));
  }
  return LoadResult{.config = DefaultConfig(), .rejected = std::move(rejected)};
}

}  // namespace

Result<LoadResult> Load(const fs::path& path) {
  Result<std::string> content = readFile(path);
  if (!content) {
    if (!content.error().is(kFileNotFound)) return wrap(content.error(), "读取配置文件失败");
    Config defaults = DefaultConfig();
    if (Status saved = Save(path, defaults); !saved) {
      return wrap(saved.error(), "创建默认配置文件失败");
    }
    return LoadResult{.config = defaults, .created = true};
  }

  Result<DecodedFile> decoded = decode_file(*content);
  if (!decoded) return undecodable(path, *content, decoded.error());
  migrateLegacyThinking(decoded->config, decoded->text);
  if (decoded->wrapped) repair_wrapped(path, *decoded);

  if (Status valid = Validate(decoded->config); !valid) return reject(path, *content, valid.error());
  return LoadResult{.config = std::move(decoded->config)};
}

Result<Json> LoadRaw(const fs::path& path) {
  Result<std::string> content = readFile(path);
  if (!content) return std::unexpected(content.error());
  std::optional<std::string> inner = unwrap(*content);
  Result<Json> object = parseJsonText(inner ? *inner : *content);
  if (!object) return object;
  if (object->is_null()) return Json::object();
  if (!object->is_object()) return failf("expected a JSON object, got {}", object->type_name());
  return object;
}

Status Save(const fs::path& path, const Config& config, std::initializer_list<std::string_view> dropped) {
  Json object = ToJson(config);
  std::scoped_lock lock(save_mutex());
  // Read under the lock, so a member another save kept is not lost between its read and write.
  if (auto stored = LoadRaw(path)) keep_unknown_members(object, *stored, dropped);
  return write_object_locked(path, object);
}

}  // namespace quenlo::config
