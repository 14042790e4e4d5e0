// Markup to plain text, for titles and snippets cut out of result pages.
#pragma once

#include <string>
#include <string_view>

namespace quenlo::search {

// Removes every tag; decodes the common named entities ("&amp;" first, so an escaped
// "&amp;lt;" also ends as "<") and numeric character references from 1 to U+10FFFE (decimal,
// then hexadecimal with a lower-case x; surrogates become U+FFFD, anything else stays as
// written); collapses white-space runs into one blank and trims both ends.
std::string stripHTML(std::string_view html);

}  // namespace quenlo::search
