// Models in a Hugging Face hub cache. A repository folder keeps each downloaded revision as
// snapshots/<revision>/ (links into ../../blobs); refs/main names the revision last fetched.
// Only one snapshot per repository is offered, so a model updated upstream is not listed twice.
#include <algorithm>
#include <optional>

#include "models/model_discovery_files.h"
#include "models/model_discovery_kinds.h"

namespace quenlo::models::discovery {
namespace {

namespace fs = std::filesystem;

// A ref holds a 40-character commit hash; anything much longer is not a ref.
constexpr std::size_t kMaxRefBytes = 256;

std::optional<std::string> main_ref(const fs::path& repo) {
  auto text = read_small_file(repo / "refs" / "main", kMaxRefBytes);
  if (!text) return std::nullopt;
  const auto first = text->find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  return text->substr(first, text->find_last_not_of(" \t\r\n") - first + 1);
}

// The snapshot refs/main names when it is there, else the most recently modified one.
std::optional<fs::path> chosen_snapshot(ScanContext& ctx, const fs::path& repo) {
  auto snapshots = ctx.list(repo / "snapshots");
  if (!snapshots) return std::nullopt;
  std::erase_if(*snapshots, [](const ListedEntry& entry) { return !entry.is_folder; });
  if (snapshots->empty()) return std::nullopt;
  // Compared with the listed names only, so a ref cannot lead outside snapshots/.
  if (auto ref = main_ref(repo)) {
    auto named = std::ranges::find(*snapshots, *ref, &ListedEntry::name);
    if (named != snapshots->end()) return named->path;
  }
  return std::ranges::max(*snapshots, {}, &ListedEntry::modified).path;
}

}  // namespace

void scan_hub_repos(ScanContext& ctx, const std::vector<fs::path>& repos) {
  for (const auto& repo : repos) {
    if (ctx.stopped()) return;
    if (auto snapshot = chosen_snapshot(ctx, repo)) scan_plain_folder(ctx, *snapshot);
  }
}

}  // namespace quenlo::models::discovery
