// A value quoted for a message, the way the error texts of this application quote them:
// double quotes around it, \" and \\ escaped, the usual \n \t … escapes, other control and
// non-printable characters as \xHH / \uHHHH / \UHHHHHHHH, bytes that are not UTF-8 as \xHH,
// and every printable character (Chinese text included) left as it is.
#pragma once

#include <string>
#include <string_view>

namespace quenlo {

std::string quoteText(std::string_view text);

}  // namespace quenlo
