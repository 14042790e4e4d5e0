/*
 * Stores rejected configuration text under a new name beside the original. It first scans the
 * folder for an earlier copy with the same bytes and returns that one if found. Otherwise it
 * builds a name from the local time and tries numbered variants until one can be created. The
 * caller passes the content it has already read, so the copy matches what was rejected even if the
 * file changes meanwhile.
 */
#include "config/invalid_copy.h"

#include <ctime>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/chrono.h>

#include "common/file_io.h"

namespace quenlo::config {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kCopyMode = 0644;
constexpr int kMaxNameAttempts = 100;

std::optional<fs::path> find_identical_copy(const fs::path& folder, std::string_view prefix,
                                            std::string_view content) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    if (!entry.is_regular_file(error)) continue;
    // A copy that cannot be read is treated as different, so the search goes on.
    Result<std::string> existing = readFile(entry.path());
    if (existing && *existing == content) return entry.path();
  }
  return std::nullopt;
}

}  // namespace

Result<fs::path> keepInvalidCopy(const fs::path& config_path, std::string_view content,
                                 std::chrono::system_clock::time_point now) {
  fs::path folder = config_path.parent_path().empty() ? fs::path(".") : config_path.parent_path();
  std::string prefix = config_path.filename().string() + ".invalid-";
  if (auto existing = find_identical_copy(folder, prefix, content)) return *existing;

  std::string stamp = fmt::format("{:%Y%m%d-%H%M%S}",
                                  fmt::localtime(std::chrono::system_clock::to_time_t(now)));
  for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
    std::string suffix = attempt == 1 ? "" : fmt::format("-{}", attempt);
    fs::path copy = folder / (prefix + stamp + suffix);
    Status created = createNewFile(copy, content, kCopyMode);
    if (created) return copy;
    // Only a taken name leads to another attempt, such as "-2" after the plain stamp; other errors
    // would recur under each name.
    if (!created.error().is(kFileExists)) return wrap(created.error(), "keep invalid config");
  }
  return failf("keep invalid config: no free name for {}{}", prefix, stamp);
}

}  // namespace quenlo::config
