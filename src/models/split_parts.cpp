/*
 * Parses and builds the file names of split models; both directions must keep the same five-digit
 * spelling, or the listed siblings would not match the files on disk.
 */
#include "models/split_parts.h"

#include <fmt/format.h>
#include <re2/re2.h>

namespace quenlo::models {

std::optional<SplitPart> split_part_of(const std::string& name) {
  static const RE2 pattern(R"((.+)-(\d{5})-of-(\d{5})\.gguf)");
  SplitPart part;
  if (!RE2::FullMatch(name, pattern, &part.prefix, &part.index, &part.count)) return std::nullopt;
  // "m-00004-of-00003.gguf" fits the pattern but is rejected here.
  if (part.index < 1 || part.index > part.count) return std::nullopt;
  return part;
}

std::string part_name(const std::string& prefix, int index, int count) {
  return fmt::format("{}-{:05}-of-{:05}.gguf", prefix, index, count);
}

std::vector<std::filesystem::path> all_parts_of(const std::filesystem::path& file) {
  const auto part = split_part_of(file.filename().string());
  if (!part) return {file};
  std::vector<std::filesystem::path> parts;
  // Paths are built from the name alone; whether the parts exist is not checked.
  for (int index = 1; index <= part->count; ++index) {
    parts.push_back(file.parent_path() / part_name(part->prefix, index, part->count));
  }
  return parts;
}

}  // namespace quenlo::models
