// The state one model-folder scan shares among its parts: the limits and what counts against
// them, the models found so far and the notes for the user. Folders are listed and walked only
// through it, so every entry looked at is counted and a limit stops the whole scan.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <compare>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/model_discovery.h"

namespace quenlo::models::discovery {

// A folder's identity, so that each folder is entered once however many links lead to it.
struct FolderId {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const FolderId&) const = default;
};

// A folder entry described by what it leads to: symbolic links are followed.
struct ListedEntry {
  std::string name;
  std::filesystem::path path;
  bool is_folder = false;  // false too for a broken link or an entry gone since it was listed
  FolderId id;
  std::chrono::nanoseconds modified{0};  // since the epoch
};

class ScanContext {
 public:
  explicit ScanContext(const ScanLimits& limits);

  const ScanLimits& limits() const { return limits_; }
  // A limit was hit: every further step does nothing.
  bool stopped() const { return stopped_; }

  // The entries of `folder` in name order, each counted against the limits. Nothing when the
  // folder cannot be listed (a note says why) or a limit was hit while listing it: a partly
  // listed folder could show a split model as incomplete or pair the wrong projector.
  std::optional<std::vector<ListedEntry>> list(const std::filesystem::path& folder);

  void note(std::string text) { scan_.notes.push_back(std::move(text)); }
  void add(FoundModel model) { scan_.models.push_back(std::move(model)); }

  // The models (in the order found), the notes and whether the scan ran to its end.
  FolderScan take() &&;

 private:
  // Counts one more entry; false (and a note, once) when that is one too many or the time is up.
  bool take_entry();
  void stop(std::string why);

  ScanLimits limits_;
  std::chrono::steady_clock::time_point start_;
  std::size_t entries_ = 0;
  bool stopped_ = false;
  FolderScan scan_;
};

// The identity of the folder `path` leads to, or nothing when it cannot be read.
std::optional<FolderId> folder_id_of(const std::filesystem::path& path);

// Called with each folder and its entries.
using FolderVisitor = std::function<void(const std::filesystem::path& folder, const std::vector<ListedEntry>& entries)>;

// Visits `top` (whose entries are `top_entries`), then its sub-folders depth first in name
// order, at most limits().maxDepth levels down. Links to folders are followed, but a folder
// already visited is not entered again (a note says so), which also ends a link loop. A folder
// is visited before its sub-folders are listed, so a limit hit below it leaves it whole.
void walk_folders(ScanContext& ctx, const std::filesystem::path& top, const std::vector<ListedEntry>& top_entries,
                  const FolderVisitor& visit);
// The same, listing `top` first.
void walk_folders(ScanContext& ctx, const std::filesystem::path& top, const FolderVisitor& visit);

}  // namespace quenlo::models::discovery
