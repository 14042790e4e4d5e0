// Ollama's web search API, with the user's key. Hits come back in the service's order,
// unfiltered and without a score.
#pragma once

#include <string>
#include <string_view>

#include "search/endpoint.h"
#include "search/types.h"

namespace quenlo::search {

class OllamaProvider final : public Provider {
 public:
  OllamaProvider(std::string key, Endpoint endpoint)
      : key_(std::move(key)), endpoint_(std::move(endpoint)) {}

  std::string_view Name() const override { return "ollama"; }
  // Errors: "ollama api key is empty" (nothing is sent), "ollama request failed: …",
  // "ollama read response: …", "ollama api returned status %d: %s",
  // "ollama unmarshal response: …".
  Result<SearchResponse> Search(const Context& ctx, std::string_view query) const override;
  // The options are ignored.
  Result<SearchResponse> SearchWithOpts(const Context& ctx, std::string_view query,
                                        const SearchOpts&) const override {
    return Search(ctx, query);
  }

 private:
  std::string key_;
  Endpoint endpoint_;
};

}  // namespace quenlo::search
