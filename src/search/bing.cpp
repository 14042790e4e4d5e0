/*
 * Fetches a Bing result page and scrapes hits from its HTML. Search builds the address, sends the
 * request with browser headers and hands a 200 body to parseBingResults. That cuts the page into
 * blocks, matches title link and snippet in each with the shared patterns, then cleans up the list
 * as a whole.
 */
#include "search/bing.h"

#include <fmt/format.h>

#include "search/fetch.h"
#include "search/patterns.h"
#include "search/query_encoding.h"
#include "search/scraper_toolkit.h"
#include "search/strip_html.h"

namespace quenlo::search {
namespace {

constexpr size_t kMaxBlocks = 10;
constexpr double kBingScore = 0.5;

}  // namespace

std::string bingSearchURL(std::string_view base, std::string_view query) {
  std::string url = fmt::format("{}/search?q={}", base, queryEscape(query));
  if (containsCJK(query)) url += "&cc=cn&setlang=zh-Hans";
  return url;
}

std::vector<SearchResult> parseBingResults(std::string_view page) {
  const Patterns& p = patterns();
  std::vector<SearchResult> hits;
  std::vector<std::string_view> groups;
  for (std::string_view block : resultBlocks(p.bingBlockStart, page, kMaxBlocks)) {
    if (!firstMatch(p.bingTitleLink, block, groups)) continue;
    SearchResult hit{.Title = stripHTML(groups[1]), .URL = stripHTML(groups[0]), .Score = kBingScore};
    // Tested after stripping, because a title made only of tags is empty by then.
    if (hit.URL.empty() || hit.Title.empty()) continue;
    // This match reuses groups, so title and URL must be taken out before it. A block without a
    // snippet still counts as a hit.
    if (firstMatch(p.bingSnippet, block, groups)) hit.Snippet = stripHTML(groups[0]);
    hits.push_back(std::move(hit));
  }
  // Blocks are capped before duplicates are removed, so the list can end up shorter than
  // kMaxBlocks.
  return withValidUTF8(dedupAndFilterResults(std::move(hits)));
}

Result<SearchResponse> BingProvider::Search(const Context& ctx, std::string_view query) const {
  http::Request request{.url = bingSearchURL(endpoint_.BaseURL, query),
                        .headers = browserHeaders(),
                        .timeout = endpoint_.Timeout};
  auto response = fetch(ctx, std::move(request), "bing");
  if (!response) return fail(response.error());
  if (response->status != 200) return failf("bing returned status {}", response->status);
  return SearchResponse{.Results = parseBingResults(response->body), .Engine = "bing"};
}

}  // namespace quenlo::search
