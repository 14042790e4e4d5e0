#include "search/text_search.h"

#include <string.h>

namespace quenlo::search {

size_t findText(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
  // glibc's memmem uses the two-way algorithm: linear in both lengths.
  const void* found = memmem(haystack.data(), haystack.size(), needle.data(), needle.size());
  if (found == nullptr) return std::string_view::npos;
  return static_cast<size_t>(static_cast<const char*>(found) - haystack.data());
}

}  // namespace quenlo::search
