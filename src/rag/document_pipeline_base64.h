// Standard Base64 (RFC 4648 alphabet, "=" fill required) as the window sends uploaded files.
// Line breaks are skipped; anything else outside the alphabet is an error naming its offset.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace quenlo::rag {

// Error: "illegal base64 data at input byte N".
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace quenlo::rag
