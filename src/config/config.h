// The configuration record: every user setting of the application, persisted as config.json in
// the application directory. Secrets (engine and web search keys) are not kept here; they live
// in the encrypted settings of the database.
//
// The record is a plain value. The application holds it as an immutable snapshot and replaces
// it whole; nothing here is shared between threads except the file itself, whose saves are
// serialised.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace quenlo::config {

// On Linux the engine executable has no extension.
inline constexpr std::string_view kDefaultLlamaServerPath = "runtime/llama-server";
inline constexpr std::string_view kDefaultApiBase = "http://127.0.0.1:8080";
inline constexpr std::string_view kDefaultHubEndpoint = "https://huggingface.co";

using Text = std::string;
using Flag = bool;
using Int = std::int64_t;
using Real = double;
using TriState = std::optional<bool>;  // unset: the computed engine parameters decide
using TextList = std::vector<std::string>;

// Members are named exactly as their keys in config.json; the list, their order and their
// defaults come from config_fields.def.
struct Config {
#define QUENLO_CONFIG_FIELD(kind, key, fallback) kind key = kind(fallback);
#include "config/config_fields.def"
#undef QUENLO_CONFIG_FIELD

  bool operator==(const Config&) const = default;
};

// A record holding every default.
Config DefaultConfig();

// The first rule the record breaks, as an error with the user-facing wording; ok otherwise.
Status Validate(const Config& config);

// Fills `reasoning` from the older thinking keys, unless the raw file text (a JSON object)
// already has a `reasoning` key. The older keys are kept.
void migrateLegacyThinking(Config& config, std::string_view raw);

// The record as a JSON object, keys in file order; an unset tri-state is null.
nlohmann::ordered_json ToJson(const Config& config);

// Decodes a JSON object onto `base`: present keys replace their member, absent keys and null
// values leave it alone (null unsets a tri-state), unknown keys are ignored. A value of the
// wrong JSON type fails the whole decode. A JSON null as the whole value decodes to `base`.
Result<Config> FromJson(const nlohmann::ordered_json& value, Config base = DefaultConfig());

// The file failed validation at load. The user's file was left in place and a copy of it
// was kept aside, because the next save of the (default) record will overwrite config.json.
struct RejectedFile {
  Error reason;                          // the validation message
  std::filesystem::path kept_copy;       // the copy; empty when it could not be made
  std::optional<Error> copy_error;       // why the copy could not be made
};

struct LoadResult {
  Config config;
  bool created = false;                  // the file was missing and defaults were written
  std::optional<RejectedFile> rejected;  // set when `config` holds defaults for an invalid file
};

// Reads, decodes onto the defaults, migrates and validates config.json.
// - missing file: the defaults are saved there ("创建默认配置文件失败: …" when that fails);
// - unreadable: "读取配置文件失败: …";
// - undecodable: "解析配置文件失败: …" and a second line naming the copy kept beside it
//   ("已保留原配置文件副本: …", or why none could be kept); the file itself untouched;
// - a file whose content is a JSON string holding the object is read through the string and
//   rewritten as a plain object;
// - invalid values: a warning on standard error, a copy kept aside, and the defaults.
Result<LoadResult> Load(const std::filesystem::path& path);

// The file as a generic JSON object (a string-wrapped object is unwrapped), to reach keys the
// record does not have. Errors are returned without added context.
Result<nlohmann::ordered_json> LoadRaw(const std::filesystem::path& path);

// Writes the record in the file format (mode 0644), after it the members of the file the record
// has no place for (those of a newer version, the web search keys start-up has not moved into
// the database yet), except the top-level members named in `dropped`. The file is replaced
// atomically: a crash leaves either the old or the new file, never a part of one. Concurrent
// saves run one at a time.
Status Save(const std::filesystem::path& path, const Config& config,
            std::initializer_list<std::string_view> dropped = {});

}  // namespace quenlo::config
