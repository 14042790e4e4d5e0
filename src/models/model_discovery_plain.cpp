// Models in plain folders: each folder's GGUF files become models, their projectors and the
// parts of split models are taken from the same folder.
#include <re2/re2.h>

#include <map>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "models/projector_header.h"
#include "models/model_catalogue.h"
#include "models/model_discovery_files.h"
#include "models/model_discovery_kinds.h"
#include "models/projector_match.h"
#include "models/split_parts.h"

namespace quenlo::models::discovery {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGGUFExtension = ".gguf";

bool has_gguf_extension(const std::string& name) {
  return name.size() > kGGUFExtension.size() && ascii_lower(name).ends_with(kGGUFExtension);
}

std::string stem_of(const std::string& name) { return name.substr(0, name.size() - kGGUFExtension.size()); }

bool is_projector_name(const std::string& name) { return ascii_lower(name).contains("mmproj"); }

// The GGUF files among `entries` in name order; the others named like one get a note.
std::vector<std::string> usable_gguf_files(ScanContext& ctx, const std::vector<ListedEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    if (entry.is_folder || !has_gguf_extension(entry.name)) continue;
    if (auto problem = gguf_file_problem(entry.path)) {
      ctx.note(fmt::format("{}: {}", entry.path.string(), *problem));
    } else {
      names.push_back(entry.name);
    }
  }
  return names;
}

// What one folder holds: its projectors and what its model files make.
class FolderModels {
 public:
  FolderModels(ScanContext& ctx, const fs::path& folder) : ctx_(ctx), folder_(folder) {}

  void add_file(const std::string& name) {
    if (is_projector_name(name)) {
      projectors_.push_back(name);
    } else if (auto part = split_part_of(name)) {
      split_parts_[{part->prefix, part->count}].insert(part->index);
    } else {
      singles_.push_back(name);
    }
  }

  // Adds the models to the scan: every single file and every split model with all its parts.
  void finish() {
    for (const auto& name : singles_) add_model(name, stem_of(name), 1);
    for (const auto& [split, indexes] : split_parts_) {
      const auto& [prefix, count] = split;
      const std::string first = part_name(prefix, 1, count);
      if (std::cmp_equal(indexes.size(), count)) {
        add_model(first, prefix, count);
      } else {
        ctx_.note(fmt::format("{}: 分卷不完整 ({}/{})", (folder_ / first).string(), indexes.size(), count));
      }
    }
  }

 private:
  void add_model(const std::string& file, const std::string& stem, int parts) {
    FoundModel model{.name = tidy_model_name(DeriveModelName(stem)), .model = folder_ / file, .splitParts = parts};
    if (auto projector = pick_projector(projectors_, stem)) {
      model.projector = folder_ / *projector;
      model.projectorCaps = ReadMmprojCapabilities(model.projector);
    }
    ctx_.add(std::move(model));
  }

  ScanContext& ctx_;
  fs::path folder_;
  std::vector<std::string> projectors_;  // in name order, as pick_projector wants them
  std::vector<std::string> singles_;
  std::map<std::pair<std::string, int>, std::set<int>> split_parts_;  // (prefix, count) → parts present
};

void add_models_of_folder(ScanContext& ctx, const fs::path& folder, const std::vector<ListedEntry>& entries) {
  FolderModels models(ctx, folder);
  for (const auto& name : usable_gguf_files(ctx, entries)) models.add_file(name);
  models.finish();
}

}  // namespace

void scan_plain_folder(ScanContext& ctx, const fs::path& folder, const std::vector<ListedEntry>& entries) {
  walk_folders(ctx, folder, entries, [&](const fs::path& each, const std::vector<ListedEntry>& listed) {
    add_models_of_folder(ctx, each, listed);
  });
}

void scan_plain_folder(ScanContext& ctx, const fs::path& folder) {
  if (auto entries = ctx.list(folder)) scan_plain_folder(ctx, folder, *entries);
}

}  // namespace quenlo::models::discovery
