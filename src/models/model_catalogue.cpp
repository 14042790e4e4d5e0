/*
 * Builds the list of model presets from folder listings. ScanModelsDir runs presets_in on the
 * models folder and then, through scan_subfolders, on its direct sub-folders; whether the first
 * pass found anything decides if the second is limited to hub downloads. Within a folder,
 * presets_in picks the model files, folds split parts into one preset, pairs each model with a
 * projector from the same listing and names it with DeriveModelName. A models folder that cannot
 * be opened is an error, whereas such a sub-folder is skipped.
 */
#include "models/model_catalogue.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "models/projector_header.h"
#include "models/projector_match.h"
#include "models/split_parts.h"

namespace quenlo::models {
namespace {

namespace fs = std::filesystem;

// The folder holding the models, as written into the paths of a preset.
constexpr const char* kModelsFolderName = "models";

struct FolderEntry {
  std::string name;
  bool is_folder = false;
};

// The entries of a folder, sorted by name.
Result<std::vector<FolderEntry>> list_folder(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return failf("open {}: {}", folder.string(), error.message());
  std::vector<FolderEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return failf("read {}: {}", folder.string(), error.message());
    std::error_code type_error;
    // An entry whose type cannot be determined counts as a file, since the failed query returns
    // false.
    entries.push_back({it->path().filename().string(), it->is_directory(type_error)});
  }
  // Directory iteration has no defined order; sorting keeps the resulting presets the same from
  // one scan to the next.
  std::ranges::sort(entries, {}, &FolderEntry::name);
  return entries;
}

bool is_model_file(const FolderEntry& entry) {
  // Case is ignored on both tests, so "Model.GGUF" is a model and "MMPROJ-x.gguf" is not taken for
  // one.
  const std::string lower = ascii_lower(entry.name);
  return !entry.is_folder && lower.ends_with(".gguf") && !lower.starts_with("mmproj-");
}

bool is_projector_file(const FolderEntry& entry) {
  return !entry.is_folder && entry.name.starts_with("mmproj-") && entry.name.ends_with(".gguf") &&
         entry.name.size() >= std::string_view("mmproj-.gguf").size();
}

std::string stem_of(const std::string& name) {
  // Only the last dot counts: "m-v1.5-Q4_0.gguf" gives "m-v1.5-Q4_0".
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

bool all_parts_present(const std::vector<FolderEntry>& entries, const SplitPart& part) {
  for (int index = 1; index <= part.count; ++index) {
    const std::string name = part_name(part.prefix, index, part.count);
    if (std::ranges::find(entries, name, &FolderEntry::name) == entries.end()) return false;
  }
  return true;
}

// The projector for the model `stem` among a folder's entries (see pick_projector).
std::optional<std::string> find_projector(const std::vector<FolderEntry>& entries, const std::string& stem) {
  std::vector<std::string> candidates;
  for (const auto& entry : entries) {
    if (is_projector_file(entry)) candidates.push_back(entry.name);
  }
  return pick_projector(candidates, stem);
}

// The presets of the model files among `entries` of `folder`; `relative` is that folder as
// written in the presets' paths.
std::vector<ModelPreset> presets_in(const fs::path& folder, const fs::path& relative,
                                    const std::vector<FolderEntry>& entries) {
  std::vector<ModelPreset> presets;
  for (const auto& entry : entries) {
    if (!is_model_file(entry)) continue;
    // A split model is one model, named by its first part, once every part is there.
    const auto part = split_part_of(entry.name);
    // With three parts, part 1 yields the preset if the listing holds all three names; parts 2 and
    // 3 are skipped in any case. An incomplete set therefore yields nothing.
    if (part && (part->index != 1 || !all_parts_present(entries, *part))) continue;
    const std::string stem = part ? part->prefix : stem_of(entry.name);
    ModelPreset preset;
    preset.Name = DeriveModelName(stem);
    preset.ModelPath = (relative / entry.name).string();
    if (auto projector = find_projector(entries, stem)) {
      preset.MmprojPath = (relative / *projector).string();
      // The header is read through the real folder, while the paths stored in the preset start
      // from `relative`; the two must not be swapped.
      const MmprojCapabilities caps = ReadMmprojCapabilities(folder / *projector);
      preset.MmprojVision = caps.vision;
      preset.MmprojAudio = caps.audio;
      preset.MmprojVideo = caps.video;
    }
    presets.push_back(std::move(preset));
  }
  return presets;
}

// The models of the sub-folders; only of the hub's download folders when `hub_only`.
Result<std::vector<ModelPreset>> scan_subfolders(const fs::path& models_dir, bool hub_only) {
  auto entries = list_folder(models_dir);
  if (!entries) return wrap(entries.error(), "read models dir");
  std::vector<ModelPreset> presets;
  for (const auto& entry : *entries) {
    if (!entry.is_folder) continue;
    std::error_code error;
    // A failed existence check counts as no marker, so the folder is passed over.
    if (hub_only && !fs::exists(models_dir / entry.name / kHubFolderMarker, error)) continue;
    auto inner = list_folder(models_dir / entry.name);
    if (!inner) continue;  // a folder that cannot be listed holds no usable model
    auto found = presets_in(models_dir / entry.name, fs::path(kModelsFolderName) / entry.name, *inner);
    presets.insert(presets.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  std::ranges::stable_sort(presets, {}, &ModelPreset::Name);
  return presets;
}

}  // namespace

Result<std::vector<ModelPreset>> ScanModelsDir(const fs::path& models_dir) {
  auto entries = list_folder(models_dir);
  if (!entries) return std::unexpected(entries.error());
  auto flat = presets_in(models_dir, kModelsFolderName, *entries);
  auto nested = scan_subfolders(models_dir, !flat.empty());
  if (!nested) return nested;
  flat.insert(flat.end(), std::make_move_iterator(nested->begin()), std::make_move_iterator(nested->end()));
  // The sort is stable, so among equal names the models directly in the folder stay ahead of those
  // from sub-folders. Duplicate names are kept.
  std::ranges::stable_sort(flat, {}, &ModelPreset::Name);
  return flat;
}

// Each step prepares the next: "my_model-U-7B-Q4_K_M.gguf" loses its extension, then "-Q4_K_M",
// then has "-U-" turned into "-", and ends as "my-model-7B".
std::string DeriveModelName(std::string_view file_name) {
  static const RE2 quantisation(R"((?i)-(Q\d+(_[A-Z0-9]+)+|IQ\d+_[A-Z0-9]+|BF16|F16|F32)$)");
  static const RE2 single_u(R"((?i)[-_]U[-_])");
  std::string name(file_name);
  if (name.ends_with(".gguf") || name.ends_with(".GGUF")) name.resize(name.size() - 5);
  // This must follow the removal of the extension, as the pattern is anchored at the end, and
  // precede the change of "_" to "-", as it looks for underscores in labels such as "Q4_K_M".
  RE2::Replace(&name, quantisation, "");
  RE2::GlobalReplace(&name, single_u, "-");
  std::ranges::replace(name, '_', '-');
  // One pass does not rescan what it wrote: "a----b" becomes "a--b" and needs a second pass to
  // reach "a-b".
  while (RE2::GlobalReplace(&name, "--", "-") > 0) {
  }
  const size_t first = name.find_first_not_of('-');
  // Nothing but dashes, or nothing at all, is left of a name such as "-F32.gguf"; callers must
  // expect an empty id.
  if (first == std::string::npos) return "";
  return name.substr(first, name.find_last_not_of('-') - first + 1);
}

}  // namespace quenlo::models
