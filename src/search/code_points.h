// Reading single code points at either end of UTF-8 text.
#pragma once

#include <cstddef>
#include <string_view>

namespace quenlo::search {

struct CodePoint {
  char32_t value = 0;  // U+FFFD for a byte that starts no well-formed sequence
  size_t length = 0;   // bytes taken; 0 only for empty text
};

CodePoint firstCodePoint(std::string_view text);
CodePoint lastCodePoint(std::string_view text);


}  // namespace quenlo::search
