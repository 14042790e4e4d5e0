// Bing's result page, scraped. Needs no key; gives at most 10 hits, each scored 0.5. A page
// of an unrecognised layout gives zero hits, which is no error (the chain moves on).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "search/endpoint.h"
#include "search/types.h"

namespace quenlo::search {

class BingProvider final : public Provider {
 public:
  explicit BingProvider(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

  std::string_view Name() const override { return "bing"; }
  // Errors: "bing request failed: …", "bing read response: …", "bing returned status %d".
  Result<SearchResponse> Search(const Context& ctx, std::string_view query) const override;
  // The options are ignored.
  Result<SearchResponse> SearchWithOpts(const Context& ctx, std::string_view query,
                                        const SearchOpts&) const override {
    return Search(ctx, query);
  }

 private:
  Endpoint endpoint_;
};

// "<base>/search?q=<query>", plus the Chinese market and language for a query with CJK
// ideographs or kana.
std::string bingSearchURL(std::string_view base, std::string_view query);

// The hits of the first 10 result blocks, deduplicated and filtered.
std::vector<SearchResult> parseBingResults(std::string_view page);

}  // namespace quenlo::search
