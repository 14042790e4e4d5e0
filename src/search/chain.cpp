/*
 * Runs a search through the providers one after another and stops at the first that gives hits.
 * SearchWithCategory picks the providers and sets the deadline, tryProvider asks the breaker and
 * records the outcome, and callWithRetry makes the actual calls. Failures travel upwards as short
 * notes, which are joined into the Error of the final response. A breaker must be asked before its
 * provider is called, and each turn that reaches the provider records one result.
 */
#include "search/chain.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "search/query_privacy.h"

namespace quenlo::search {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstBackoff = 200ms;

SearchResponse failedResponse(std::string error) {
  return SearchResponse{.Error = std::move(error), .Engine = "none"};
}

}  // namespace

SearchChain::SearchChain(std::vector<std::unique_ptr<ProviderWithCircuit>> providers,
                         std::shared_ptr<const Clock> clock)
    : providers_(std::move(providers)), clock_(std::move(clock)) {}

SearchResponse SearchChain::Search(const Context& ctx, std::string_view query) {
  return SearchWithCategory(ctx, query, "general");
}

SearchResponse SearchChain::SearchWithCategory(const Context& ctx, std::string_view query,
                                               std::string_view category, int count) {
  const auto start = clock_->now();
  // These raw pointers stay valid because providers_ owns the breakers and is not changed after
  // construction.
  std::vector<ProviderWithCircuit*> eligible;
  for (const auto& breaker : providers_) {
    if (breaker->serves(category)) eligible.push_back(breaker.get());
  }
  if (eligible.empty()) {
    log::warn("[search] no eligible providers for category",
              {{"category", category}, queryLengthField(query), queryHashField(query)});
    return failedResponse("no providers available");
  }

  // Set once, outside the loop, so time spent on one provider is gone for the next ones.
  const Context call = ctx.with_timeout(kChainDeadline);
  // The count is only a request to the provider. BingProvider ignores the options, for example, so
  // more than count hits can come back.
  const SearchOpts opts{.MaxResults = count, .IncludeAnswer = true, .IncludeRawContent = false};
  std::vector<std::string> notes;
  for (ProviderWithCircuit* breaker : eligible) {
    auto response = tryProvider(call, *breaker, query, opts);
    if (response) {
      log::info("[search] provider succeeded", {{"engine", breaker->provider().Name()},
                                                {"results", response->Results.size()},
                                                {"elapsed", clock_->now() - start}});
      return std::move(*response);
    }
    notes.push_back(fmt::format("{}: {}", breaker->provider().Name(), response.error()));
  }

  // The query appears in the log only through its length and hash fields, not as text.
  log::error("[search] all providers failed",
             {queryLengthField(query), queryHashField(query), {"category", category},
              {"elapsed", clock_->now() - start}, {"tried", eligible.size()}});
  return failedResponse(fmt::format("all search providers failed: {}", fmt::join(notes, "; ")));
}

std::expected<SearchResponse, std::string> SearchChain::tryProvider(const Context& ctx,
                                                                    ProviderWithCircuit& breaker,
                                                                    std::string_view query,
                                                                    const SearchOpts& opts) {
  const std::string_view name = breaker.provider().Name();
  // Asking is not a pure read: once the reset time-out has passed, this call turns the breaker
  // half-open and the provider gets its turn.
  if (breaker.IsOpen()) {
    log::debug("[search] circuit breaker open, skipping provider",
               {{"engine", name}, {"state", String(breaker.snapshot().State)}});
    // A skip is not recorded as a failure. Recording it would renew the time of the last failure,
    // and a busy chain could keep the breaker open for good.
    return std::unexpected("circuit open");
  }
  auto response = callWithRetry(ctx, breaker, query, opts);
  if (!response) {
    // All attempts of one turn count as a single failure: with MaxRetries = 2, three failed
    // attempts raise the count by 1.
    CircuitSnapshot after = breaker.recordFailure();
    log::warn("[search] provider failed", {{"engine", name},
                                           {"error", maskQuery(response.error().message(), query)},
                                           {"failures", after.Failures},
                                           {"state", String(after.State)}});
    return std::unexpected(response.error().message());
  }
  if (response->Results.empty()) {
    // An empty answer counts against the provider, but retrying it would not help.
    breaker.recordFailure();
    return std::unexpected("empty results");
  }
  // Reached only with at least one hit, so an answer without hits does not reset the failure
  // count.
  breaker.recordSuccess();
  return std::move(*response);
}

Result<SearchResponse> SearchChain::callWithRetry(const Context& ctx,
                                                  const ProviderWithCircuit& breaker,
                                                  std::string_view query, const SearchOpts& opts) {
  // The lower bound of 1 keeps a negative MaxRetries from skipping the loop, which would return an
  // error that no call had set.
  const int attempts = std::max(breaker.settings().MaxRetries + 1, 1);
  Error last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // The first attempt starts at once. The exponent is attempt - 2, so attempt 2 waits 200 ms,
    // attempt 4 waits 800 ms and attempt 5 waits 1600 ms.
    if (attempt > 1) {
      // Doubling; the exponent is capped only so that absurd retry counts cannot overflow.
      const auto backoff = kFirstBackoff * (int64_t{1} << std::min(attempt - 2, 30));
      // A wait cut short by the context ends the retries. The context's own error is returned,
      // with kCanceled as the fallback if it has none.
      if (clock_->wait(ctx, backoff)) return fail(ctx.err().value_or(Error(kCanceled)));
      log::debug("[search] retrying provider", {{"engine", breaker.provider().Name()},
                                                {"attempt", attempt},
                                                {"backoff", backoff}});
    }
    auto response = breaker.provider().SearchWithOpts(ctx, query, opts);
    // An answer without hits also ends the loop here; tryProvider is the one that judges it.
    if (response) return response;
    last = std::move(response.error());
  }
  return fail(last);
}

}  // namespace quenlo::search
