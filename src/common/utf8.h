// UTF-8 helpers shared by the store, the engine client and the search code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quenlo::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed sequence at the start of `text`, or 0 when it is not one.
size_t valid_sequence_length(std::string_view text);

bool is_valid(std::string_view text);

// Every byte that does not start a well-formed sequence becomes U+FFFD.
std::string replace_invalid(std::string_view text);

// Unicode simple lower case of each code point (invalid bytes kept as they are).
std::string to_lower(std::string_view text);

// Unicode white space (the White_Space property): ASCII blanks, NEL, NBSP, U+1680, the
// U+2000 blanks, line and paragraph separators, U+202F, U+205F, U+3000.
bool is_space(char32_t code_point);

// Number of code points; invalid bytes count one each.
size_t count_code_points(std::string_view text);

void append_code_point(std::string& out, char32_t code_point);

}  // namespace quenlo::utf8
