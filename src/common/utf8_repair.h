// Keeping streamed text valid UTF-8: a character split over two chunks is held back until
// its last byte arrives, and bytes that can never form a character become U+FFFD.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quenlo::utf8 {

// Valid text unchanged; otherwise every byte that starts no well-formed sequence becomes one
// U+FFFD (a genuine U+FFFD is kept).
std::string FixUTF8(std::string_view text);

// Splits off a trailing incomplete character: {usable now, tail to prepend to the next piece}.
std::pair<std::string, std::string> TruncateIncompleteUTF8(std::string_view text);

}  // namespace quenlo::utf8
