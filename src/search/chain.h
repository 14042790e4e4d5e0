// The search chain: tries its providers in a fixed order until one gives hits, skipping those
// whose circuit breaker is open. It never fails: every outcome is a SearchResponse, and when
// nobody succeeded its Error says what each provider did.
//
// Safe for concurrent searches; the provider list never changes after construction (a new
// configuration builds a new chain, with fresh breakers).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "search/circuit_breaker.h"
#include "search/clock.h"
#include "search/types.h"

namespace quenlo::search {

// All providers of one call share one deadline.
inline constexpr auto kChainDeadline = std::chrono::seconds(35);
inline constexpr int kDefaultResultCount = 5;

class SearchChain {
 public:
  explicit SearchChain(std::vector<std::unique_ptr<ProviderWithCircuit>> providers,
                       std::shared_ptr<const Clock> clock = systemClock());

  const std::vector<std::unique_ptr<ProviderWithCircuit>>& Providers() const { return providers_; }

  // SearchWithCategory with "general" and the default count.
  SearchResponse Search(const Context& ctx, std::string_view query);

  // Tries, in order, each provider serving `category` whose breaker lets it through, asking for
  // `count` hits. The first response with hits is returned unchanged; otherwise Engine is
  // "none" and Error "all search providers failed: <name>: <what happened>; …" (or "no
  // providers available" when no provider serves the category).
  SearchResponse SearchWithCategory(const Context& ctx, std::string_view query,
                                    std::string_view category, int count = kDefaultResultCount);

 private:
  // One provider's turn in a call: its response when it gave hits, else the note on what
  // happened ("circuit open", the error's text, "empty results"). Records the outcome on the
  // breaker.
  std::expected<SearchResponse, std::string> tryProvider(const Context& ctx, ProviderWithCircuit& breaker,
                                                         std::string_view query, const SearchOpts& opts);
  // One provider's attempts within a call: MaxRetries + 1 of them, waiting 200 ms, 400 ms, …
  // before each retry. Gives the first response without error, else the last error.
  Result<SearchResponse> callWithRetry(const Context& ctx, const ProviderWithCircuit& breaker,
                                       std::string_view query, const SearchOpts& opts);

  std::vector<std::unique_ptr<ProviderWithCircuit>> providers_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace quenlo::search
