// Reading the few bytes a model-folder scan needs from a file: the GGUF magic of a model or
// projector, or a small file such as a manifest. Only regular files are opened: a FIFO, socket
// or device named like a model is refused before it is opened, so it can neither block the
// scan nor be disturbed by it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace quenlo::models::discovery {

// Why `path` cannot be a GGUF file (for the user: "不是有效的 GGUF 文件", …), or nothing when it
// is a regular file starting with the GGUF magic. Links are followed.
std::optional<std::string> gguf_file_problem(const std::filesystem::path& path);

// The whole regular file `path` when it holds at most `max_bytes`; the error says why not.
Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace quenlo::models::discovery
