/*
 * Helpers for both ends of a scrape: resultBlocks cuts the page before parsing, while the filter
 * and the UTF-8 repair work on the finished hits. Those two take the list by value and return it,
 * so a caller can move one list through both.
 */
#include "search/scraper_toolkit.h"

#include <array>
#include <unordered_set>

#include "common/utf8.h"
#include "search/patterns.h"
#include "search/text_search.h"

namespace quenlo::search {
namespace {

constexpr std::array<std::string_view, 5> kSearchEngineHosts = {
    "www.so.com", "www.bing.com", "www.google.com", "duckduckgo.com", "search.yahoo.com"};

}  // namespace

bool isSearchEngineSelfLink(std::string_view link) {
  const std::string lower = utf8::to_lower(link);
  for (std::string_view host : kSearchEngineHosts) {
    if (containsText(lower, host)) return true;
  }
  return false;
}

std::vector<SearchResult> dedupAndFilterResults(std::vector<SearchResult> results) {
  std::vector<SearchResult> kept;
  // Holds copies, not views, because the hits are moved away while the set is still in use.
  std::unordered_set<std::string> links;
  for (auto& result : results) {
    if (result.Title.empty() || result.URL.empty() || isSearchEngineSelfLink(result.URL)) continue;
    // Only hits that passed the test above are recorded, so an untitled hit does not block a later
    // titled one with the same link.
    if (!links.insert(result.URL).second) continue;
    kept.push_back(std::move(result));
  }
  return kept;
}

std::vector<SearchResult> withValidUTF8(std::vector<SearchResult> results) {
  for (auto& result : results) {
    for (std::string* text : {&result.Title, &result.URL, &result.Snippet}) {
      if (!utf8::is_valid(*text)) *text = utf8::replace_invalid(*text);
    }
  }
  return results;
}

std::vector<std::string_view> resultBlocks(const RE2& blockStart, std::string_view page, size_t limit) {
  // One start more than wanted marks where the last wanted block ends.
  const std::vector<size_t> starts = matchStarts(blockStart, page, limit + 1);
  std::vector<std::string_view> blocks;
  for (size_t k = 0; k < starts.size() && k < limit; ++k) {
    // With limit 2, starts 5, 40 and 90 give the blocks 5–40 and 40–90; with only 5 and 40 the
    // second runs to the page's end.
    size_t end = k + 1 < starts.size() ? starts[k + 1] : page.size();
    blocks.push_back(page.substr(starts[k], end - starts[k]));
  }
  return blocks;
}

}  // namespace quenlo::search
