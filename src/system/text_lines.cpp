// Helpers for the line-oriented output of nvidia-smi.
#include "system/text_lines.h"

namespace quenlo::system {

namespace {
// Trims and splits text without copying it: the results are views into the caller's buffer and
// must not outlive it.
constexpr std::string_view kSpace = " \t\n\v\f\r";
}

std::string_view trimSpace(std::string_view text) {
  auto first = text.find_first_not_of(kSpace);
  if (first == text.npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::vector<std::string_view> trimmedLines(std::string_view text) {
  std::vector<std::string_view> lines;
  text = trimSpace(text);
  // Inner lines keep their own blanks and empty lines stay as entries: "a \n\nb" gives "a ", ""
  // and "b".
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == text.npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace quenlo::system
