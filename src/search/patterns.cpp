/*
 * Runs RE2 searches over a text and hands out offsets or views into it, so the text must outlive
 * the views. matchStarts and forEachMatch walk alike: each search begins where the last match
 * ended, so matches do not overlap.
 */
#include "search/patterns.h"

namespace quenlo::search {
namespace {

re2::StringPiece piece(std::string_view text) { return {text.data(), text.size()}; }
std::string_view view(re2::StringPiece text) { return {text.data(), text.size()}; }

}  // namespace

RE2::Options Patterns::options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

const Patterns& patterns() {
  // Built on the first call; concurrent first callers wait until that one construction is done.
  static const Patterns compiled;
  return compiled;
}

std::vector<size_t> matchStarts(const RE2& pattern, std::string_view text, size_t limit) {
  std::vector<size_t> starts;
  re2::StringPiece whole = piece(text), match;
  size_t from = 0;
  while (starts.size() < limit &&
         pattern.Match(whole, from, whole.size(), RE2::UNANCHORED, &match, 1)) {
    size_t start = static_cast<size_t>(match.data() - whole.data());
    starts.push_back(start);
    // Moves on by at least one byte, or an empty match would be found at the same place again.
    from = start + std::max<size_t>(match.size(), 1);
  }
  return starts;
}

// Without a match `groups` keeps its former contents.
bool firstMatch(const RE2& pattern, std::string_view text, std::vector<std::string_view>& groups) {
  const int count = pattern.NumberOfCapturingGroups();
  // Slot 0 takes the whole match, so a pattern with two groups needs three slots.
  std::vector<re2::StringPiece> submatches(static_cast<size_t>(count) + 1);
  if (!pattern.Match(piece(text), 0, text.size(), RE2::UNANCHORED, submatches.data(), count + 1)) {
    return false;
  }
  groups.clear();
  for (int i = 1; i <= count; ++i) groups.push_back(view(submatches[static_cast<size_t>(i)]));
  return true;
}

void forEachMatch(const RE2& pattern, std::string_view text,
                  const std::function<bool(size_t offset, std::string_view group)>& visit) {
  re2::StringPiece whole = piece(text), submatches[2];
  size_t from = 0;
  // An empty match at the very end sets `from` to size + 1, which ends the loop here.
  while (from <= whole.size() &&
         pattern.Match(whole, from, whole.size(), RE2::UNANCHORED, submatches, 2)) {
    size_t start = static_cast<size_t>(submatches[0].data() - whole.data());
    if (!visit(start, view(submatches[1]))) return;
    from = start + std::max<size_t>(submatches[0].size(), 1);
  }
}

}  // namespace quenlo::search
