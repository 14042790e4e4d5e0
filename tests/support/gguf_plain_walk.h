// The vocabulary walk the reader's lanes must agree with: one length-prefixed string after the
// other, stopping where the reader hands over to its careful path. Shared by the reader's tests
// and its fuzz target.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "system/gguf_header.h"

namespace quenlo::testing {

inline system::GGUFStringWalk walkOneByOne(std::string_view bytes, std::size_t at, std::uint64_t count) {
  system::GGUFStringWalk walk{at, 0};
  while (walk.walked < count && bytes.size() - walk.end >= 8) {
    std::uint64_t length = 0;
    std::memcpy(&length, bytes.data() + walk.end, sizeof length);
    if (length > system::kMaxGGUFStringLength || length > bytes.size() - walk.end - 8) break;
    walk.end += 8 + length;
    ++walk.walked;
  }
  return walk;
}

}  // namespace quenlo::testing
