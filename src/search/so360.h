// 360 So's result page, scraped. Needs no key; gives at most 10 hits from the page's own
// result blocks, each scored 0.7, or, when the layout is not recognised, what the fallback
// scraper finds. No hit at all is an error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "search/endpoint.h"
#include "search/types.h"

namespace quenlo::search {

class So360Provider final : public Provider {
 public:
  explicit So360Provider(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

  std::string_view Name() const override { return "so360"; }
  // Errors: "360 request failed: …", "360 read response: …", "360 returned status %d",
  // "360: no results parsed for query: %s".
  Result<SearchResponse> Search(const Context& ctx, std::string_view query) const override;
  // The options are ignored.
  Result<SearchResponse> SearchWithOpts(const Context& ctx, std::string_view query,
                                        const SearchOpts&) const override {
    return Search(ctx, query);
  }

 private:
  Endpoint endpoint_;
};

// "<base>/s?q=<query>".
std::string so360SearchURL(std::string_view base, std::string_view query);

// The hits of the first 10 result blocks (or of the fallback scraper), deduplicated and filtered.
std::vector<SearchResult> parseSo360Results(std::string_view page);

}  // namespace quenlo::search
