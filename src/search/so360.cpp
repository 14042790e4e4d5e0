/*
 * Builds the address of the result page, fetches it with browser headers and reads its hits, first
 * by the known block layout and, if that yields none, with the generic scraper. Either list then
 * goes through the filter and the UTF-8 repair. Search reports a failed exchange, a status other
 * than 200 and an empty list as errors, so a successful answer holds at least one hit.
 */
#include "search/so360.h"

#include <fmt/format.h>

#include "search/fetch.h"
#include "search/patterns.h"
#include "search/query_encoding.h"
#include "search/scraper_toolkit.h"
#include "search/strip_html.h"

namespace quenlo::search {
namespace {

// Limits blocks, not hits: a block that is skipped still uses up one of the ten.
constexpr size_t kMaxBlocks = 10;
constexpr double kSo360Score = 0.7;
// Links back into 360 So itself (its own redirects and related searches) are no hits.
constexpr std::string_view kOwnSecureRoot = "https://www.so.com";

std::vector<SearchResult> parseResultBlocks(std::string_view page) {
  const Patterns& p = patterns();
  std::vector<SearchResult> hits;
  // Refilled by each successful firstMatch, so a group is turned into a string before the next
  // search.
  std::vector<std::string_view> groups;
  for (std::string_view block : resultBlocks(p.so360BlockStart, page, kMaxBlocks)) {
    if (!firstMatch(p.so360Title, block, groups)) continue;
    SearchResult hit{.Title = stripHTML(groups[0]), .Score = kSo360Score};
    if (hit.Title.empty()) continue;
    if (firstMatch(p.link, block, groups)) hit.URL = stripHTML(groups[0]);
    if (hit.URL.empty() || hit.URL.starts_with(kOwnSecureRoot)) continue;
    // The snippet is optional; a hit without one is kept, unlike one without a title or link.
    if (firstMatch(p.so360Snippet, block, groups)) hit.Snippet = stripHTML(groups[0]);
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace

std::string so360SearchURL(std::string_view base, std::string_view query) {
  return fmt::format("{}/s?q={}", base, queryEscape(query));
}

std::vector<SearchResult> parseSo360Results(std::string_view page) {
  std::vector<SearchResult> hits = parseResultBlocks(page);
  if (hits.empty()) hits = parseGenericSearchResults(page);
  return withValidUTF8(dedupAndFilterResults(std::move(hits)));
}

Result<SearchResponse> So360Provider::Search(const Context& ctx, std::string_view query) const {
  http::Request request{.url = so360SearchURL(endpoint_.BaseURL, query),
                        .headers = browserHeaders(),
                        .timeout = endpoint_.Timeout};
  auto response = fetch(ctx, std::move(request), "360");
  if (!response) return fail(response.error());
  // Checked before parsing, since the generic scraper could take the links of an error page for
  // hits.
  if (response->status != 200) return failf("360 returned status {}", response->status);
  SearchResponse answer{.Results = parseSo360Results(response->body), .Engine = "so360"};
  if (answer.Results.empty()) return failf("360: no results parsed for query: {}", query);
  return answer;
}

}  // namespace quenlo::search
