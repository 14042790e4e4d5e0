// The parts of a split model, named as the engine names them: "<prefix>-00002-of-00003.gguf".
// The engine finds the other parts from the first one's name, with exactly this spelling.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::models {

struct SplitPart {
  std::string prefix;
  int index = 0;  // 1-based
  int count = 0;
};

// The part a file name is; none for a name that is not one (or an index outside 1..count).
std::optional<SplitPart> split_part_of(const std::string& name);
std::string part_name(const std::string& prefix, int index, int count);
// Every part of the split model `file` is a part of, beside it, in order; `file` alone when it
// is no part.
std::vector<std::filesystem::path> all_parts_of(const std::filesystem::path& file);

}  // namespace quenlo::models
