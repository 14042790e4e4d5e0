// The application directory: the folder holding config.json, runtime/, models/ and data/.
// Found once per run and cached; every configured relative path is resolved inside it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"

namespace quenlo::host {

namespace fs = std::filesystem;

// Where the search looks. Injected so the search can run on temporary trees.
struct AppDirSources {
  std::optional<fs::path> executable;       // the running program; nullopt when unknown
  std::optional<fs::path> user_config_dir;  // e.g. ~/.config; the candidate is <it>/quenlo
  // Writes the default config.json into a folder chosen without one.
  std::function<Status(const fs::path& config_file)> write_default_config;
};

// The running executable (/proc/self/exe) and $XDG_CONFIG_HOME or ~/.config.
AppDirSources system_app_dir_sources();

// The search itself, uncached: a folder whose config.json is not a generated default, else a
// folder with models/ (a default config.json is written there when it has none), else the
// executable's folder (same). "." when the executable is unknown.
fs::path find_app_dir(const AppDirSources& sources);

// The cached application directory. QUENLO_APP_DIR, when set, names it directly (created when
// missing); otherwise the search above runs once with `sources`.
const fs::path& appDir(const AppDirSources& sources);
const fs::path& appDir();  // after the first call

// An absolute path for a configured path: absolute paths come back cleaned; relative ones are
// joined to `base`, and one that would leave `base` is cut to its last element inside it.
fs::path resolve_path(const fs::path& base, const fs::path& path);
fs::path resolvePath(const fs::path& path);  // against appDir()

}  // namespace quenlo::host
