// Substring search in linear time whatever the input (the standard library's find can take
// time proportional to the product of both lengths on repetitive text).
#pragma once

#include <string_view>

namespace quenlo::search {

// Offset of the first occurrence of `needle` in `haystack`, or npos.
size_t findText(std::string_view haystack, std::string_view needle);

inline bool containsText(std::string_view haystack, std::string_view needle) {
  return findText(haystack, needle) != std::string_view::npos;
}

}  // namespace quenlo::search
