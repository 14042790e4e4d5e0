// Keeps the user's config.json aside when it cannot be decoded or fails validation. The
// application then holds defaults, and its next save replaces config.json; the copy is what
// lets the user get their settings back.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace quenlo::config {

// Writes `content` next to `config_path` as "<name>.invalid-YYYYMMDD-HHMMSS" (local time of
// `now`, with "-2", "-3"… added when that name is taken) and returns its path. An earlier copy
// is never overwritten; when one already holds exactly `content`, its path is returned and no
// new copy is made, so an invalid file left in place does not add a copy at every start.
Result<std::filesystem::path> keepInvalidCopy(const std::filesystem::path& config_path,
                                              std::string_view content,
                                              std::chrono::system_clock::time_point now);

}  // namespace quenlo::config
