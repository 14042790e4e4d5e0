// A file as standard Base64 text (RFC 4648 alphabet, "=" fill), read in pieces straight into
// the text, so a large attachment is held once, as its text, and never also as its bytes.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"

namespace quenlo {

// `prefix` followed by the Base64 of the file. Errors: "open <path>: …", "read <path>: …".
Result<std::string> Base64OfFile(const std::filesystem::path& path, std::string prefix = {});

}  // namespace quenlo
