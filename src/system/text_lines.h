// Small helpers for reading the line-oriented output of command-line tools.
#pragma once

#include <string_view>
#include <vector>

namespace quenlo::system {

// `text` without leading and trailing white space.
std::string_view trimSpace(std::string_view text);

// The lines of `text` after trimming it as a whole; nothing for blank text.
std::vector<std::string_view> trimmedLines(std::string_view text);

}  // namespace quenlo::system
