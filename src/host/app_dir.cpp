#include "host/app_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/log.h"

namespace quenlo::host {
namespace {

std::optional<fs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

// A folder above the executable's is another's as much as the user's: a copy run from under
// /tmp would otherwise take a config.json or models/ someone else left there. It counts only
// when it belongs to the user running the program and nobody else may write to it.
bool trusted_parent(const fs::path& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return false;
  return info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::vector<fs::path> candidates(const AppDirSources& sources) {
  std::vector<fs::path> list;
  fs::path dir = sources.executable->parent_path();
  list.push_back(dir);
  for (int level = 0; level < 3 && dir.has_relative_path(); ++level) {
    dir = dir.parent_path();
    if (trusted_parent(dir)) {
      list.push_back(dir);
    } else {
      log::debug("[appDir] skipping a folder above the program that is not the user's alone", {{"dir", dir.string()}});
    }
  }
  if (sources.user_config_dir) list.push_back(*sources.user_config_dir / "quenlo");
  return list;
}

// The object in a config.json, also when the whole file is a JSON string holding it.
std::optional<nlohmann::json> decode_config_object(const std::string& text) {
  // With exceptions off, text that does not parse gives a discarded value, which is neither string
  // nor object and so ends as nullopt.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_string()) value = nlohmann::json::parse(value.get<std::string>(), nullptr, false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

// A config.json with an empty model_path next to runtime/ or models/ one level up was written
// by an earlier start that had not yet found its real home; the search looks past it.
bool is_generated_default(const fs::path& dir, const std::string& text) {
  auto object = decode_config_object(text);
  // A file that does not decode to an object, or lacks a string model_path, counts as the user's,
  // so a broken config.json still fixes the directory.
  if (!object) return false;
  auto model_path = object->find("model_path");
  if (model_path == object->end() || !model_path->is_string() ||
      !model_path->get<std::string>().empty()) {
    return false;
  }
  std::error_code ec;
  fs::path parent = dir.parent_path();
  return fs::is_directory(parent / "runtime", ec) || fs::is_directory(parent / "models", ec);
}

std::optional<fs::path> first_pass(const std::vector<fs::path>& list) {
  for (const auto& dir : list) {
    std::error_code ec;
    if (!fs::exists(dir / "config.json", ec)) continue;
    std::ifstream file(dir / "config.json", std::ios::binary);
    if (!file) continue;
    std::stringstream text;
    text << file.rdbuf();
    if (is_generated_default(dir, text.str())) {
      log::info("[appDir] 跳过自动生成的默认配置", {{"dir", dir.string()}});
      continue;
    }
    log::info("[appDir] 找到配置文件目录", {{"dir", dir.string()}});
    return dir;
  }
  return std::nullopt;
}

// Only where no config.json exists: a file the first pass looked past may still be the
// user's own and is never replaced.
void write_default_if_missing(const AppDirSources& sources, const fs::path& dir) {
  std::error_code ec;
  fs::path file = dir / "config.json";
  if (fs::exists(file, ec) || !sources.write_default_config) return;
  // A failed write is only logged; the caller still uses the folder.
  if (auto written = sources.write_default_config(file); !written) {
    log::error("[appDir] 创建默认配置失败", {log::err(written.error())});
  }
}

}  // namespace

AppDirSources system_app_dir_sources() {
  AppDirSources sources;
  std::error_code ec;
  fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) sources.executable = executable;
  if (auto xdg = env_path("XDG_CONFIG_HOME")) {
    sources.user_config_dir = *xdg;
  } else if (auto home = env_path("HOME")) {
    sources.user_config_dir = *home / ".config";
  }
  // write_default_config stays unset here, so a search with these sources as returned creates no
  // config.json.
  return sources;
}

fs::path find_app_dir(const AppDirSources& sources) {
  if (!sources.executable) {
    log::error("[appDir] 获取可执行文件路径失败");
    return ".";
  }
  auto list = candidates(sources);
  if (auto found = first_pass(list)) return *found;

  for (const auto& dir : list) {
    std::error_code ec;
    if (!fs::is_directory(dir / "models", ec)) continue;
    log::info("[appDir] 通过资源目录定位到应用根目录", {{"dir", dir.string()}});
    write_default_if_missing(sources, dir);
    return dir;
  }

  fs::path dir = sources.executable->parent_path();
  log::info("[appDir] 未找到配置文件或资源目录，在可执行文件目录创建默认配置",
            {{"dir", dir.string()}});
  write_default_if_missing(sources, dir);
  return dir;
}

namespace {
std::once_flag app_dir_once;
fs::path app_dir_cache;
}  // namespace

const fs::path& appDir(const AppDirSources& sources) {
  // Only the first completed call decides: later callers get the same folder and their `sources`
  // are ignored.
  std::call_once(app_dir_once, [&] {
    if (auto forced = env_path("QUENLO_APP_DIR")) {
      std::error_code ec;
      fs::create_directories(*forced, ec);
      app_dir_cache = fs::absolute(*forced, ec).lexically_normal();
      write_default_if_missing(sources, app_dir_cache);
      return;
    }
    app_dir_cache = find_app_dir(sources);
  });
  return app_dir_cache;
}

const fs::path& appDir() { return appDir(system_app_dir_sources()); }

fs::path resolve_path(const fs::path& base, const fs::path& path) {
  fs::path cleaned = path.lexically_normal();
  if (cleaned.empty()) cleaned = ".";
  if (cleaned.is_absolute()) return cleaned;

  std::error_code ec;
  fs::path root = fs::absolute(base, ec).lexically_normal();
  fs::path joined = (root / cleaned).lexically_normal();
  fs::path relative = joined.lexically_relative(root);
  // Compares whole path elements: with base /srv/q the path ../q2/x is outside, though /srv/q2/x
  // starts with the same text, while a name such as ..x stays inside.
  bool inside = !relative.empty() && *relative.begin() != "..";
  if (inside) {
    // "a/." normalises to "a/"; drop the empty last element so callers get a plain path.
    return joined.has_filename() || joined == root ? joined : joined.parent_path();
  }
  log::warn("[resolvePath] path traversal detected",
            {{"path", cleaned.string()}, {"baseDir", root.string()}});
  // ../../etc/hosts under /srv/q becomes /srv/q/hosts, while a bare .. has no usable name and
  // gives the base itself.
  fs::path last = cleaned.filename();
  if (last.empty() || last == ".." || last == ".") return root;
  return root / last;
}

fs::path resolvePath(const fs::path& path) { return resolve_path(appDir(), path); }

}  // namespace quenlo::host
