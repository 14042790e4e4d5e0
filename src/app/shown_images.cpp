/*
 * Decides whether an image may be shown by comparing canonical paths, so symbolic links and ".."
 * in a configured or picked path make no difference. The configured paths are resolved again on
 * each check, while picks are resolved once and gather in a set under the mutex.
 */
#include "app/shown_images.h"

#include <array>

namespace quenlo::app {
namespace {

namespace fs = std::filesystem;

bool sameFile(const std::string& configured, const fs::path& realPath) {
  // A data: URL carries the image itself, so there is no path to resolve.
  if (configured.empty() || configured.starts_with("data:")) return false;
  std::error_code error;
  const fs::path resolved = fs::canonical(configured, error);
  return !error && resolved == realPath;
}

}  // namespace

void ShownImages::rememberPicked(const fs::path& picked) {
  std::error_code error;
  fs::path resolved = fs::canonical(picked, error);
  if (error) return;
  MutexLock lock(mu_);
  picked_.insert(std::move(resolved));
}

bool ShownImages::allows(const fs::path& realPath, const config::Config& config) const {
  const std::array<const std::string*, 3> configured{&config.chat_background, &config.user_avatar, &config.ai_avatar};
  for (const std::string* path : configured) {
    if (sameFile(*path, realPath)) return true;
  }
  MutexLock lock(mu_);
  return picked_.contains(realPath);
}

}  // namespace quenlo::app
