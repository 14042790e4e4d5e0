// Text helpers shared by the document readers: trimming by the Unicode notion of white
// space (so a full-width blank at a line's end goes too) and the "one line per non-empty line"
// tidy-up that every extractor ends with. Bytes that are not UTF-8 are kept and stop trimming.
#pragma once

#include <string>
#include <string_view>

namespace quenlo::pdfutil {

// True for the ASCII blanks, U+0085, U+00A0 and the Unicode space separators.
bool is_white_space(char32_t code_point);

// `text` without white space at either end.
std::string_view trim_space(std::string_view text);

// Splits at LF, trims every line, drops the lines left empty and joins the rest with LF.
std::string tidy_lines(std::string_view text);

// Replaces every occurrence of `from` (not empty) by `to`, left to right, in one pass.
void replace_all(std::string& text, std::string_view from, std::string_view to);

}  // namespace quenlo::pdfutil
