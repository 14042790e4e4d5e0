// Parsing of configuration file text, shared by the record decoder and the file loader.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace quenlo::config {

// Parses JSON text strictly (no comments, nothing after the value). Bytes that are not valid
// UTF-8 become U+FFFD first, so a file saved in another encoding still loads, with the odd
// characters replaced, rather than failing as a whole.
Result<nlohmann::ordered_json> parseJsonText(std::string_view text);

}  // namespace quenlo::config
