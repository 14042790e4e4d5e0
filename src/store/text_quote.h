// Double-quoted, escaped text for error messages, so a name holding quotes, control characters
// or broken UTF-8 cannot disguise what was given.
#pragma once

#include <string>
#include <string_view>

namespace quenlo::store {

std::string quote(std::string_view text);

}  // namespace quenlo::store
