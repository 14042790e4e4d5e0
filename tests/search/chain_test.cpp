// The chain: order, fall-through, breakers across calls, retries, categories, and what it logs.
#include "search/chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fakes.h"
#include "support/log_capture.h"

namespace quenlo::search {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ManualClock;
using testing::ScriptedProvider;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds chains from scripted providers and keeps the latest one, so that tests can look at its
// breakers after a search. Each breaker opens after 3 failures and resets after 30 s.
class Chain : public ::testing::Test {
 protected:
  // An aggregate, so tests can write it in braces: {shaky, {}, 2} means no categories and two
  // retries, while {failing} alone keeps both default categories and no retries.
  struct Entry {
    std::shared_ptr<ScriptedProvider> provider;
    std::vector<std::string> categories = {"general", "code"};
    int max_retries = 0;
  };

  // A second call destroys the previous chain, so references from an earlier build() or breaker()
  // must not be used afterwards. The scripted providers live on for as long as the test holds its
  // own shared pointers to them.
  SearchChain& build(std::vector<Entry> entries) {
    std::vector<std::unique_ptr<ProviderWithCircuit>> breakers;
    for (auto& entry : entries) {
      // The breakers and the chain get the same clock, so one advance() moves everything that
      // depends on time.
      breakers.push_back(std::make_unique<ProviderWithCircuit>(
          entry.provider, CircuitSettings{.FailureThreshold = 3, .ResetTimeout = 30s, .MaxRetries = entry.max_retries},
          entry.categories, clock_));
    }
    chain_ = std::make_unique<SearchChain>(std::move(breakers), clock_);
    return *chain_;
  }
  static std::shared_ptr<ScriptedProvider> provider(std::string name, std::vector<ScriptedProvider::Outcome> script) {
    return std::make_shared<ScriptedProvider>(std::move(name), std::move(script));
  }
  // Looks into the chain built last; the index follows the order of the entries given to build().
  const ProviderWithCircuit& breaker(size_t i) const { return *chain_->Providers().at(i); }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<SearchChain> chain_;
};

TEST_F(Chain, FallsThroughToTheFirstProviderWithHitsAndReturnsItsAnswerUnchanged) {
  auto failing = provider("a", {ScriptedProvider::error("boom")});
  auto empty = provider("b", {ScriptedProvider::empty("b")});
  // The lambda is called on the spot: it takes a normal two-hit response and adds a ready-made
  // answer, which hits() cannot do itself.
  auto answering = provider("c", {[] {
    auto response = ScriptedProvider::hits("c", 2);
    response->Answer = "ready-made";
    return response;
  }()});
  auto never = provider("d", {ScriptedProvider::hits("d", 1)});
  SearchChain& chain = build({{failing}, {empty}, {answering}, {never}});

  LogCapture logs;
  SearchResponse response = chain.SearchWithCategory(Context::background(), "q", "code", 10);
  EXPECT_EQ(response.Engine, "c");
  EXPECT_EQ(response.Answer, "ready-made");
  EXPECT_EQ(response.Results.size(), 2u);
  EXPECT_EQ(response.Error, "");
  EXPECT_TRUE(never->calls().empty());

  // Copied, because calls() returns a temporary vector and a reference into it would dangle after
  // this statement.
  const SearchOpts opts = answering->calls().at(0).opts;
  EXPECT_EQ(opts.MaxResults, 10);
  EXPECT_TRUE(opts.IncludeAnswer);
  EXPECT_FALSE(opts.IncludeRawContent);
  // One deadline of at most 35 s, shared by every provider of the call.
  auto deadline = failing->calls().at(0).deadline;
  ASSERT_TRUE(deadline.has_value());
  // The clock is read after the search has finished, so this bound is never earlier than the
  // search's start plus kChainDeadline, and a slow machine cannot make the check fail.
  EXPECT_LE(*deadline, Context::Clock::now() + kChainDeadline);
  // Equal deadlines show that time spent on an earlier provider is not given back to a later one.
  EXPECT_EQ(answering->calls().at(0).deadline, deadline);

  EXPECT_EQ(breaker(0).snapshot().Failures, 1);
  // A response without hits counts against the breaker just as an error does, even though the
  // provider itself reported no error.
  EXPECT_EQ(breaker(1).snapshot().Failures, 1);
  EXPECT_EQ(breaker(2).snapshot().Failures, 0);
  auto succeeded = logs.find("[search] provider succeeded");
  ASSERT_TRUE(succeeded);
  EXPECT_EQ(testing::field(*succeeded, "engine"), "c");
  EXPECT_EQ(testing::field(*succeeded, "results"), 2);
}

TEST_F(Chain, WhenAllFailItReportsEveryProviderInOrder) {
  auto skipped = provider("tavily", {ScriptedProvider::error("never called")});
  SearchChain& chain = build({{skipped}, {provider("ollama", {ScriptedProvider::error("ollama api returned status 500: oops")})},
                              {provider("so360", {ScriptedProvider::empty("so360")})}});
  // Opens the first breaker directly, without searching. Its threshold is 3, so the search below
  // has to skip the provider, and the scripted error text must not turn up in the report.
  for (int i = 0; i < 3; ++i) chain_->Providers()[0]->recordFailure();

  SearchResponse response = chain.Search(Context::background(), "q");
  EXPECT_EQ(response.Engine, "none");
  EXPECT_TRUE(response.Results.empty());
  EXPECT_EQ(response.Error,
            "all search providers failed: tavily: circuit open; ollama: ollama api returned status 500: oops; "
            "so360: empty results");
  EXPECT_TRUE(skipped->calls().empty());
}

TEST_F(Chain, AnOpenBreakerKeepsItsProviderOutUntilTheResetTimeoutHasPassed) {
  // Three errors use up the threshold; the fourth outcome, a hit, is reached only when the breaker
  // lets the provider through again.
  auto flaky = provider("flaky", {ScriptedProvider::error("down"), ScriptedProvider::error("down"),
                                  ScriptedProvider::error("down"), ScriptedProvider::hits("flaky", 1)});
  auto backup = provider("backup", {ScriptedProvider::hits("backup", 1)});
  SearchChain& chain = build({{flaky}, {backup}});

  // Without retries each search makes one call to the flaky provider, so the third search opens
  // its breaker while the backup answers all three.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(chain.Search(Context::background(), "q").Engine, "backup");
  EXPECT_EQ(breaker(0).snapshot().State, CircuitState::Open);

  // Exactly 30 s is not enough: the time passed must exceed the reset time-out. The call count
  // staying at 3 proves that the provider was skipped rather than tried and failed.
  clock_->advance(30s);
  EXPECT_EQ(chain.Search(Context::background(), "q").Engine, "backup");
  EXPECT_EQ(flaky->calls().size(), 3u);

  // Now 31 s have passed, so the provider is tried again, and its success closes the breaker.
  clock_->advance(1s);
  EXPECT_EQ(chain.Search(Context::background(), "q").Engine, "flaky");
  EXPECT_EQ(breaker(0).snapshot().State, CircuitState::Closed);
}

TEST_F(Chain, OnlyProvidersOfTheCategoryAreTried) {
  auto code_only = provider("code", {ScriptedProvider::hits("code", 1)});
  auto any = provider("any", {ScriptedProvider::hits("any", 1)});
  // The code-only provider comes first, so whenever "any" answers, the first one must have been
  // passed over for its category. An empty category list serves every category.
  SearchChain& chain = build({{code_only, {"code"}}, {any, {}}});
  EXPECT_EQ(chain.SearchWithCategory(Context::background(), "q", "general").Engine, "any");
  // Categories are compared by exact text, so "Code" does not match "code".
  EXPECT_EQ(chain.SearchWithCategory(Context::background(), "q", "Code").Engine, "any");
  EXPECT_EQ(chain.SearchWithCategory(Context::background(), "q", "code").Engine, "code");
  // The calls above gave no result count, so this is the default that reaches the provider.
  EXPECT_EQ(any->calls().at(0).opts.MaxResults, 5);

  LogCapture logs;
  SearchChain& narrow = build({{code_only, {"code"}}});
  SearchResponse response = narrow.SearchWithCategory(Context::background(), "q", "news");
  EXPECT_EQ(response.Engine, "none");
  // Nobody was eligible, so nobody failed, and the error differs from the one listing each
  // provider's failure.
  EXPECT_EQ(response.Error, "no providers available");
  EXPECT_TRUE(logs.find("[search] no eligible providers for category"));
}

TEST_F(Chain, RetriesWithDoublingBackOffAndRecordsOneOutcomePerCall) {
  auto shaky = provider("shaky", {ScriptedProvider::error("1"), ScriptedProvider::error("2"), ScriptedProvider::hits("shaky", 1)});
  // Two retries allow three calls in all: two errors, then the hit.
  SearchChain& chain = build({{shaky, {}, 2}});
  LogCapture logs;
  EXPECT_EQ(chain.Search(Context::background(), "q").Engine, "shaky");
  EXPECT_EQ(shaky->calls().size(), 3u);
  // The wait doubles from 200 ms to 400 ms. The manual clock passes both at once, so the test does
  // not really sleep.
  EXPECT_THAT(clock_->waits(), ElementsAre(200ms, 400ms));
  EXPECT_EQ(logs.count("[search] retrying provider"), 2u);
  EXPECT_EQ(breaker(0).snapshot().Failures, 0);

  auto failing = provider("failing", {ScriptedProvider::error("still down")});
  SearchChain& retrying = build({{failing, {}, 2}});
  EXPECT_EQ(retrying.Search(Context::background(), "q").Error, "all search providers failed: failing: still down");
  // The single scripted error repeats: one first call plus two retries make 3 calls, yet the
  // breaker below counts only one failure for the whole search.
  EXPECT_EQ(failing->calls().size(), 3u);
  EXPECT_EQ(breaker(0).snapshot().Failures, 1);
}

TEST_F(Chain, AnEndedContextStopsTheBackOffWithItsError) {
  auto failing = provider("failing", {ScriptedProvider::error("down")});
  SearchChain& chain = build({{failing, {}, 3}});
  Context ctx = Context::background().with_cancel();
  // Cancelled before the search starts. The scripted provider ignores the context and is still
  // called once; the first back-off then sees the ended context and gives up the three remaining
  // retries, and the context's error replaces "down".
  ctx.cancel();
  SearchResponse response = chain.Search(ctx, "q");
  EXPECT_EQ(response.Error, "all search providers failed: failing: context canceled");
  EXPECT_EQ(failing->calls().size(), 1u);
}

TEST_F(Chain, LogsNeverCarryTheQueryText) {
  const std::string query = "my private question";
  // The two providers quote the query in different forms, this one URL-encoded with plus signs and
  // the next one as plain text. The logs must hide both.
  auto leaky = provider("bing", {ScriptedProvider::error(
                                    "bing request failed: Get \"https://www.bing.com/search?q=my+private+question\": refused")});
  auto echo = provider("tavily", {ScriptedProvider::error("tavily api returned status 400: bad query my private question")});
  SearchChain& chain = build({{echo}, {leaky}});

  LogCapture logs;
  SearchResponse response = chain.Search(Context::background(), query);
  EXPECT_THAT(response.Error, HasSubstr("q=my+private+question"));  // the caller still sees it
  for (const auto& entry : logs.entries()) {
    for (const auto& field : entry.fields) {
      // The single word "private" occurs in both forms of the query, so one check catches either.
      EXPECT_THAT(field.value.dump(), Not(HasSubstr("private"))) << entry.message << " " << field.key;
    }
  }
  auto failed = logs.find("[search] provider failed");
  ASSERT_TRUE(failed);
  // Only the quoted query is replaced, so the status and the rest of the message stay readable in
  // the log.
  EXPECT_EQ(testing::field(*failed, "error"), "tavily api returned status 400: bad query [query]");
  EXPECT_EQ(testing::field(*failed, "failures"), 1);
  EXPECT_EQ(testing::field(*failed, "state"), "closed");
  auto all = logs.find("[search] all providers failed");
  ASSERT_TRUE(all);
  // "my private question" has 19 characters; the log carries this length and a 16-character hash
  // instead of the text.
  EXPECT_EQ(testing::field(*all, "query_length"), 19);
  EXPECT_EQ(testing::field(*all, "query_hash").get<std::string>().size(), 16u);
  EXPECT_EQ(testing::field(*all, "tried"), 2);
}

TEST_F(Chain, ConcurrentSearchesCountEveryFailure) {
  LogCapture quiet;
  auto failing = provider("failing", {ScriptedProvider::error("down")});
  std::vector<std::unique_ptr<ProviderWithCircuit>> breakers;
  // Built by hand because build() fixes the threshold at 3. With 1000 the breaker stays closed
  // throughout, so no search is skipped and each one adds a failure.
  breakers.push_back(std::make_unique<ProviderWithCircuit>(failing, CircuitSettings{.FailureThreshold = 1000},
                                                           std::vector<std::string>{}, clock_));
  SearchChain chain(std::move(breakers), clock_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) chain.Search(Context::background(), "q");
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads times 25 searches make 200 failures; an update lost between threads would leave the
  // count lower. It is read after the joins, when no search is running any more.
  EXPECT_EQ(chain.Providers()[0]->snapshot().Failures, 200);
}

}  // namespace
}  // namespace quenlo::search
