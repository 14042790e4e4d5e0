// The fallback scraper for result pages of an unknown layout, and the snippet it gives a link.
#include <optional>
#include <unordered_set>

#include "search/link_address.h"
#include "search/patterns.h"
#include "search/scraper_toolkit.h"
#include "search/strip_html.h"
#include "search/text_search.h"

namespace quenlo::search {
namespace {

// Bytes of text compared (headings against links, the page searched for links) before the
// scraper stops taking further links. A result page of a few hundred links stays far below it;
// a pathological one costs at most about a second.
constexpr size_t kScanBudget = size_t{1} << 30;
constexpr size_t kCallCost = 64;  // counts each comparison's fixed cost as some bytes

constexpr size_t kSnippetWindow = 2000;
constexpr size_t kMinSnippetBytes = 21;

// The snippet of a link that first appears at `at`.
std::string snippetAt(std::string_view page, size_t at) {
  if (at == std::string_view::npos) return {};
  std::optional<std::string_view> chosen;
  forEachMatch(patterns().paragraph, page.substr(at, kSnippetWindow),
               [&](size_t, std::string_view paragraph) {
                 if (stripHTML(paragraph).size() < kMinSnippetBytes) return true;
                 chosen = paragraph;
                 return false;
               });
  return chosen ? stripHTML(*chosen) : std::string();
}

// The page's headings as plain text, in order. Only the first occurrence of a text can be
// chosen, and an empty heading is contained in every link, so duplicates and everything after
// the first empty heading are left out without changing any title.
std::vector<std::string> candidateHeadings(std::string_view page) {
  std::vector<std::string> headings;
  std::unordered_set<std::string> seen;
  forEachMatch(patterns().heading, page, [&](size_t, std::string_view heading) {
    std::string text = stripHTML(heading);
    bool empty = text.empty();
    if (seen.insert(text).second) headings.push_back(std::move(text));
    return !empty;
  });
  return headings;
}

// The first heading that the link contains or that contains the link.
std::string headingTitle(std::string_view link, const std::vector<std::string>& headings,
                         size_t& spent) {
  for (const std::string& heading : headings) {
    spent += link.size() + heading.size() + kCallCost;
    bool related = heading.size() <= link.size() ? containsText(link, heading)
                                                 : containsText(heading, link);
    if (related) return heading;
  }
  return {};
}

}  // namespace

std::vector<SearchResult> parseGenericSearchResults(std::string_view page) {
  const std::vector<std::string> headings = candidateHeadings(page);
  std::unordered_set<std::string_view> taken;
  std::vector<SearchResult> hits;
  size_t spent = 0;
  forEachMatch(patterns().link, page, [&](size_t, std::string_view link) {
    if (isSearchEngineSelfLink(link) || taken.contains(link)) return true;
    if (spent > kScanBudget) return false;
    SearchResult hit{.URL = std::string(link), .Score = kGenericScore};
    hit.Title = headingTitle(link, headings, spent);
    if (hit.Title.empty()) hit.Title = pathOrHost(link).value_or("");
    // Finding the link's first appearance reads the page up to there.
    const size_t at = findText(page, link);
    spent += std::min(at, page.size()) + link.size() + kCallCost;
    hit.Snippet = snippetAt(page, at);
    taken.insert(link);
    hits.push_back(std::move(hit));
    return true;
  });
  return hits;
}

std::string extractSnippetNearLink(std::string_view page, std::string_view link) {
  return snippetAt(page, findText(page, link));
}

}  // namespace quenlo::search
