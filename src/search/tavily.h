// Tavily's search API, with the user's key. The only provider that reads SearchOpts and gives
// a ready-made answer; hits keep the service's scores.
#pragma once

#include <string>
#include <string_view>

#include "search/endpoint.h"
#include "search/types.h"

namespace quenlo::search {

// Hits asked for when the options leave the count open.
inline constexpr int kTavilyDefaultMaxResults = 10;

class TavilyProvider final : public Provider {
 public:
  TavilyProvider(std::string key, Endpoint endpoint)
      : key_(std::move(key)), endpoint_(std::move(endpoint)) {}

  std::string_view Name() const override { return "tavily"; }
  // SearchWithOpts with 5 hits, no answer, no page content.
  Result<SearchResponse> Search(const Context& ctx, std::string_view query) const override;
  // Errors: "tavily api key is empty" (nothing is sent), "tavily request failed: …",
  // "tavily read response: …", "tavily api returned status %d: %s",
  // "tavily unmarshal response: …". The page content is never read, whatever
  // IncludeRawContent asks.
  Result<SearchResponse> SearchWithOpts(const Context& ctx, std::string_view query,
                                        const SearchOpts& opts) const override;

 private:
  std::string key_;
  Endpoint endpoint_;
};

}  // namespace quenlo::search
