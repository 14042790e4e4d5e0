// The shared toolkit of the result-page scrapers: a fallback for pages whose layout is not
// recognised, and the filter every scraped list goes through. Pure functions of their input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "search/types.h"

namespace quenlo::search {

// Score of every hit that the fallback scraper finds.
inline constexpr double kGenericScore = 0.5;

// Every distinct outside link of the page becomes a hit: titled by the first heading that the
// link contains or that contains the link, else by the link's path (or host); its snippet is
// extractSnippetNearLink's. A pathological page (hundreds of thousands of links and headings)
// is scraped only until a fixed amount of text has been compared, so it costs bounded time.
std::vector<SearchResult> parseGenericSearchResults(std::string_view page);

// Whether the link (compared in lower case, anywhere in the text) names the web host of one of
// the search engines themselves.
bool isSearchEngineSelfLink(std::string_view link);

// The first paragraph longer than 20 bytes (as plain text) within 2000 bytes from the link's
// first appearance in the page; empty when there is none or the link does not appear.
std::string extractSnippetNearLink(std::string_view page, std::string_view link);

// Keeps, in order, each hit with a title and a link that is no self link and has not been kept
// before (the first hit with a given link wins).
std::vector<SearchResult> dedupAndFilterResults(std::vector<SearchResult> results);

// The hits with every byte that is not UTF-8 replaced by U+FFFD, so they can go out as JSON
// whatever the page was encoded in.
std::vector<SearchResult> withValidUTF8(std::vector<SearchResult> results);

// The first `limit` result blocks of a page: each runs from a match of `blockStart` to the next
// match, or to the end of the page.
std::vector<std::string_view> resultBlocks(const RE2& blockStart, std::string_view page, size_t limit);

}  // namespace quenlo::search
