// The query as the result pages expect it in their address.
#pragma once

#include <string>
#include <string_view>

namespace quenlo::search {

// Encodes `text` as a query component: unreserved characters stay, a blank becomes "+",
// every other byte becomes %XX.
std::string queryEscape(std::string_view text);

// Whether the text holds a CJK ideograph (U+4E00–U+9FFF, extension A U+3400–U+4DBF) or
// Japanese kana (U+3040–U+30FF).
bool containsCJK(std::string_view text);

}  // namespace quenlo::search
