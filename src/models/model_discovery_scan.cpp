/*
 * Lists folders and walks them depth first for one scan, charging each entry against shared
 * limits. The walk lists a folder, hands the result to the visitor, then recurses into its
 * sub-folders. Hitting a limit sets one sticky flag that listing, counting and recursion check, so
 * the walk unwinds without exceptions. The results are moved out once at the end.
 */
#include "models/model_discovery_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

namespace quenlo::models::discovery {
namespace {

namespace fs = std::filesystem;

ListedEntry describe(const fs::path& path) {
  ListedEntry entry{.name = path.filename().string(), .path = path};
  struct stat info {};
  // On failure the entry keeps its name and path but is not a folder, so the walk passes over it;
  // it still counts as an entry.
  if (::stat(path.c_str(), &info) != 0) return entry;
  entry.is_folder = S_ISDIR(info.st_mode);
  entry.id = {info.st_dev, info.st_ino};
  entry.modified = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  return entry;
}

// `depth` is the level of the folder that `entries` belongs to, 0 for the top. With maxDepth 2,
// children are visited at depth 0 and grandchildren at depth 1; the call at depth 2 returns at
// once.
void walk_below(ScanContext& ctx, const std::vector<ListedEntry>& entries, int depth, std::set<FolderId>& visited,
                const FolderVisitor& visit) {
  if (depth >= ctx.limits().maxDepth) return;
  for (const auto& entry : entries) {
    if (ctx.stopped()) return;
    if (!entry.is_folder) continue;
    if (!visited.insert(entry.id).second) {
      ctx.note(fmt::format("{}: 指向已扫描过的文件夹（符号链接循环？），已跳过", entry.path.string()));
      continue;
    }
    auto inner = ctx.list(entry.path);
    if (!inner) continue;
    visit(entry.path, *inner);
    walk_below(ctx, *inner, depth + 1, visited, visit);
  }
}

}  // namespace

ScanContext::ScanContext(const ScanLimits& limits) : limits_(limits), start_(std::chrono::steady_clock::now()) {}

std::optional<std::vector<ListedEntry>> ScanContext::list(const fs::path& folder) {
  if (stopped_) return std::nullopt;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  std::vector<ListedEntry> entries;
  // A failed open or increment sets `error` and ends the loop, so the check after it covers both.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    if (!take_entry()) return std::nullopt;
    entries.push_back(describe(it->path()));
  }
  if (error) {
    note(fmt::format("无法读取文件夹 {}: {}", folder.string(), error.message()));
    return std::nullopt;
  }
  std::ranges::sort(entries, {}, &ListedEntry::name);
  return entries;
}

bool ScanContext::take_entry() {
  if (stopped_) return false;
  // With maxEntries 3, the fourth entry stops the scan.
  if (++entries_ > limits_.maxEntries) {
    stop(fmt::format("文件数量超过上限 {}，扫描已停止", limits_.maxEntries));
  } else if (std::chrono::steady_clock::now() - start_ > limits_.maxTime) {
    stop(fmt::format("扫描超过 {:g} 秒，已停止", std::chrono::duration<double>(limits_.maxTime).count()));
  }
  return !stopped_;
}

void ScanContext::stop(std::string why) {
  stopped_ = true;
  note(std::move(why));
}

FolderScan ScanContext::take() && {
  scan_.complete = !stopped_;
  return std::move(scan_);
}

std::optional<FolderId> folder_id_of(const fs::path& path) {
  const ListedEntry entry = describe(path);
  if (!entry.is_folder) return std::nullopt;
  return entry.id;
}

void walk_folders(ScanContext& ctx, const fs::path& top, const std::vector<ListedEntry>& top_entries,
                  const FolderVisitor& visit) {
  std::set<FolderId> visited;
  // Marking the top first keeps a link back to it from being entered.
  if (auto id = folder_id_of(top)) visited.insert(*id);
  visit(top, top_entries);
  walk_below(ctx, top_entries, 0, visited, visit);
}

void walk_folders(ScanContext& ctx, const fs::path& top, const FolderVisitor& visit) {
  if (auto entries = ctx.list(top)) walk_folders(ctx, top, *entries, visit);
}

}  // namespace quenlo::models::discovery
