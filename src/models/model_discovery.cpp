// Telling a folder's kind from its layout, running the scan of that kind and naming its models.
#include "models/model_discovery.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "models/model_discovery_kinds.h"

namespace quenlo::models {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHubRepoPrefix = "models--";
// The name of a model whose file name leaves nothing to name it by (such as "-F32.gguf").
constexpr std::string_view kFallbackName = "model";

// `folder` made absolute without resolving links (the engine must see a hub snapshot's own
// path to find a split model's other parts beside it), and without "." or a final separator,
// which would hide the folder's own name.
fs::path absolute_folder(const fs::path& folder) {
  std::error_code error;
  fs::path absolute = fs::absolute(folder, error);
  if (error) absolute = folder;
  absolute = absolute.lexically_normal();
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return absolute;
}

bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool is_blob_store(const fs::path& folder) { return is_folder(folder / "manifests") && is_folder(folder / "blobs"); }

bool is_hub_repo_name(const std::string& name) { return name.starts_with(kHubRepoPrefix); }

// Runs the scan of the folder's kind and gives that kind.
ModelFolderKind scan_by_kind(discovery::ScanContext& ctx, const fs::path& folder) {
  if (is_blob_store(folder)) {
    discovery::scan_blob_store(ctx, folder);
    return ModelFolderKind::blobStore;
  }
  if (is_hub_repo_name(folder.filename().string())) {
    discovery::scan_hub_repos(ctx, {folder});
    return ModelFolderKind::huggingFaceCache;
  }
  auto entries = ctx.list(folder);
  if (!entries) return ModelFolderKind::plain;
  std::vector<fs::path> repos;
  for (const auto& entry : *entries) {
    if (entry.is_folder && is_hub_repo_name(entry.name)) repos.push_back(entry.path);
  }
  if (repos.empty()) {
    discovery::scan_plain_folder(ctx, folder, *entries);
    return ModelFolderKind::plain;
  }
  discovery::scan_hub_repos(ctx, repos);
  return ModelFolderKind::huggingFaceCache;
}

// Gives every model a name no other model of the scan has: in path order, the first model of a
// name keeps it, later ones get "-2", "-3", … (skipping names other models have). Then sorts
// the models by name.
void name_uniquely(std::vector<FoundModel>& models) {
  std::ranges::sort(models, {}, &FoundModel::model);
  for (auto& model : models) {
    if (model.name.empty()) model.name = kFallbackName;
  }
  std::set<std::string> taken;
  for (const auto& model : models) taken.insert(model.name);
  std::set<std::string> named;
  for (auto& model : models) {
    if (named.insert(model.name).second) continue;
    std::string unique = FreeModelName(taken, model.name);
    taken.insert(unique);
    named.insert(unique);
    model.name = std::move(unique);
  }
  std::ranges::sort(models, {}, &FoundModel::name);
}

}  // namespace

namespace discovery {

std::string tidy_model_name(std::string_view raw) {
  std::string name;
  for (char c : raw) {
    if (c == ':' || c == '_') c = '-';
    if (c == '-' && (name.empty() || name.back() == '-')) continue;
    name += c;
  }
  if (name.ends_with('-')) name.pop_back();
  return name;
}

}  // namespace discovery

FolderScan ScanModelFolder(const fs::path& folder, const ScanLimits& limits) {
  discovery::ScanContext ctx(limits);
  const fs::path absolute = absolute_folder(folder);
  const ModelFolderKind kind = scan_by_kind(ctx, absolute);
  FolderScan scan = std::move(ctx).take();
  scan.folder = absolute;
  scan.kind = kind;
  name_uniquely(scan.models);
  return scan;
}

std::string ModelFolderLabel(ModelFolderKind kind) {
  switch (kind) {
    case ModelFolderKind::plain:
      return "文件夹";
    case ModelFolderKind::huggingFaceCache:
      return "Hugging Face 缓存";
    case ModelFolderKind::blobStore:
      return "Ollama 模型库";
  }
  return "文件夹";
}

std::string FreeModelName(const std::set<std::string>& taken, const std::string& name) {
  if (!taken.contains(name)) return name;
  for (int suffix = 2;; ++suffix) {
    std::string candidate = fmt::format("{}-{}", name, suffix);
    if (!taken.contains(candidate)) return candidate;
  }
}

}  // namespace quenlo::models
