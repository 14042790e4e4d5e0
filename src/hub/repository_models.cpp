/*
 * Sorts a repository's flat file list into loadable models by file names and folders alone,
 * without reading a file. GroupRepositoryModels sets projectors aside by folder, gathers split
 * parts under their first part and attaches the folder's projector. The labels QuantizationOf
 * gives are upper-case, which ModelWithQuantization relies on when it compares them with a
 * request.
 */
#include "hub/repository_models.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "models/projector_match.h"
#include "models/split_parts.h"

namespace quenlo::hub {
namespace {

// toupper is undefined for negative values, which a plain char can hold for non-ASCII bytes, hence
// the cast to unsigned char.
std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string fileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

bool isGGUF(const std::string& path) { return models::ascii_lower(path).ends_with(".gguf"); }
// Looks at the file name only: a folder called "mmproj" does not make its files projectors.
bool isProjector(const std::string& path) { return models::ascii_lower(fileNameOf(path)).starts_with("mmproj"); }

}  // namespace

int64_t RepositoryModel::size() const {
  int64_t total = 0;
  for (const auto& part : parts) total += part.size;
  return total;
}

std::string QuantizationOf(std::string_view fileName) {
  // The quantisation is a word of the name, the last one that is: "Qwen3-8B-Q4_K_M.gguf",
  // "model.IQ4_XS-00001-of-00002.gguf", "bge-m3-FP16.gguf", "tiny_q8_0.gguf".
  static const RE2 quantization(R"((?i)I?Q\d+(?:_[A-Z0-9]+)*|BF16|FP16|F16|FP32|F32)");
  std::string stem(fileName);
  if (models::ascii_lower(stem).ends_with(".gguf")) stem.resize(stem.size() - 5);
  // The words are views into `stem`, which must stay unchanged from here on.
  std::vector<std::string_view> words;
  for (size_t start = 0; start <= stem.size();) {
    const size_t end = std::min(stem.find_first_of("-.", start), stem.size());
    words.emplace_back(std::string_view(stem).substr(start, end - start));
    start = end + 1;
  }
  // Walking from the end passes over part numbers: "model.IQ4_XS-00001-of-00002" tries 00002, of
  // and 00001 before IQ4_XS matches.
  for (auto word = words.rbegin(); word != words.rend(); ++word) {
    // Also the end of a word joined by '_': "tiny_q8_0" holds "q8_0".
    for (size_t from = 0; from != std::string_view::npos; from = word->find('_', from + 1)) {
      // `from` 0 stands for the whole word, later values for the position of a '_'. Longer endings
      // come first, so "Q4_K_M" is matched whole.
      const std::string_view candidate = word->substr(from == 0 ? 0 : from + 1);
      if (RE2::FullMatch(candidate, quantization)) return upper(candidate);
    }
  }
  return "";
}

std::vector<RepositoryModel> GroupRepositoryModels(const std::vector<HubFile>& files) {
  std::map<std::string, const HubFile*> projectors;  // by folder: the first in name order
  std::vector<const HubFile*> sorted;
  for (const auto& file : files) {
    if (!isGGUF(file.path)) continue;
    if (isProjector(file.path)) {
      // A folder seen for the first time gets a null slot. The pointers lead into `files`; the
      // models returned hold copies.
      auto& slot = projectors[folderOf(file.path)];
      if (!slot || file.path < slot->path) slot = &file;
    } else {
      sorted.push_back(&file);
    }
  }
  std::ranges::sort(sorted, {}, &HubFile::path);

  std::vector<RepositoryModel> models;
  for (const HubFile* file : sorted) {
    const std::string name = fileNameOf(file->path);
    RepositoryModel model{.name = name, .quantization = QuantizationOf(name)};
    if (auto part = models::split_part_of(name)) {
      // The first part stands for its whole set and collects the others below, so they are skipped
      // here. A set without part 1 yields no model.
      if (part->index != 1) continue;
      const std::string folder = folderOf(file->path);
      for (int index = 1; index <= part->count; ++index) {
        // Parts are sought in the first part's own folder, so equal names in two folders stay two
        // models.
        const std::string wanted = (folder.empty() ? "" : folder + "/") + models::part_name(part->prefix, index, part->count);
        auto listed = std::ranges::find(sorted, wanted, &HubFile::path);
        if (listed == sorted.end()) break;
        model.parts.push_back(**listed);
      }
      // A missing part broke the loop early: with 2 of 3 found, the model is dropped.
      if (static_cast<int>(model.parts.size()) != part->count) continue;
    } else {
      model.parts.push_back(*file);
    }
    if (auto projector = projectors.find(folderOf(file->path)); projector != projectors.end()) {
      model.projector = *projector->second;
    }
    models.push_back(std::move(model));
  }
  return models;
}

// Sizes are totals over the parts, so a split model competes with its full weight. On a tie the
// earlier one stays, and an empty `quantization` picks among models whose names tell none.
std::optional<RepositoryModel> ModelWithQuantization(const std::vector<RepositoryModel>& models,
                                                     std::string_view quantization) {
  const std::string wanted = upper(quantization);
  const RepositoryModel* best = nullptr;
  for (const auto& model : models) {
    if (model.quantization != wanted) continue;
    if (!best || model.size() < best->size()) best = &model;
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace quenlo::hub
