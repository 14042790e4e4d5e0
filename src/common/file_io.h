// Whole-file reads and writes for config.json and the copies kept beside it. Writes never
// leave a half-written file under the final name.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quenlo {

inline const ErrorKind kFileNotFound{"file not found"};
inline const ErrorKind kFileExists{"file exists"};

// The whole file. A missing file fails with kFileNotFound.
Result<std::string> readFile(const std::filesystem::path& path);

// Writes `content` to a temporary file in the target's folder, flushes it to disk, sets `mode`
// and renames it over `path`. A symbolic link at `path` is followed, so the link survives.
Status replaceFile(const std::filesystem::path& path, std::string_view content, mode_t mode);

// The path with its links and dots resolved, so two paths to one file compare equal; the path as
// given when it cannot be resolved.
std::filesystem::path resolvedPath(const std::filesystem::path& path);

// Creates a new file holding `content`; an existing file fails with kFileExists and is left
// as it is.
Status createNewFile(const std::filesystem::path& path, std::string_view content, mode_t mode);

}  // namespace quenlo
