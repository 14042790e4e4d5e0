// The readable part of a result link, used to name a hit that has no heading.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenlo::search {

// The decoded path of an http(s) address, or its host (with port) when the path is empty.
// Nothing when the address is malformed: control characters, a bad %-escape, a character a
// host may not hold, a non-numeric port, an unclosed IPv6 bracket.
std::optional<std::string> pathOrHost(std::string_view link);

}  // namespace quenlo::search
