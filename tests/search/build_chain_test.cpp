// The chain as the application builds it, against local stand-ins for the four services.
#include "search/build_chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "canned_site.h"
#include "pages.h"
#include "support/log_capture.h"

namespace quenlo::search {
namespace {

using namespace std::chrono_literals;
using testing::CannedSite;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// The result holds string views rather than copies, so the chain has to stay alive for as long as
// the names are compared.
std::vector<std::string_view> names(const SearchChain& chain) {
  std::vector<std::string_view> out;
  for (const auto& breaker : chain.Providers()) out.push_back(breaker->provider().Name());
  return out;
}

TEST(BuildSearchChain, PutsTheKeyedAPIsFirstWhenTheirKeysAreSet) {
  struct Case {
    std::string tavily, ollama;
    std::vector<std::string_view> names;
  };
  // The two scraped services need no key, so they appear in each row and come last. With only the
  // second key set the expected order is ollama, so360, bing; an empty key leaves its service out
  // of the chain altogether.
  const Case cases[] = {
      {"", "", {"so360", "bing"}},
      {"t", "", {"tavily", "so360", "bing"}},
      {"", "o", {"ollama", "so360", "bing"}},
      {"t", "o", {"tavily", "ollama", "so360", "bing"}},
  };
  for (const Case& c : cases) {
    // This test inspects the chain and never searches, so addresses and clock can stay at their
    // defaults.
    auto chain = buildSearchChain({.TavilyAPIKey = c.tavily, .OllamaAPIKey = c.ollama});
    EXPECT_THAT(names(*chain), ElementsAreArray(c.names));
    for (const auto& breaker : chain->Providers()) {
      EXPECT_EQ(breaker->settings().FailureThreshold, 3);
      EXPECT_EQ(breaker->settings().ResetTimeout, 30s);
      // No retries: a failing service is asked once per search, and the chain moves straight on to
      // the next one.
      EXPECT_EQ(breaker->settings().MaxRetries, 0);
      EXPECT_THAT(breaker->categories(), ElementsAreArray({"general", "code"}));
      EXPECT_EQ(breaker->snapshot().State, CircuitState::Closed);
    }
  }
}

// Puts all four services on one local site, each under its own path prefix. The client appends its
// own path to the prefix, so a test has to serve the joined path, such as /tavily/search or
// /so360/s. A path that was not set up answers 404.
class BuiltChain : public ::testing::Test {
 protected:
  std::shared_ptr<SearchChain> build(std::string tavily_key, std::string ollama_key) {
    std::string base = site_.base();
    return buildSearchChain({.TavilyAPIKey = std::move(tavily_key),
                             .OllamaAPIKey = std::move(ollama_key),
                             .Addresses = {.Tavily = base + "/tavily", .Ollama = base + "/ollama",
                                           .So360 = base + "/so360", .Bing = base + "/bing"},
                             .Time = clock_});
  }
  CannedSite site_;
  // Shared with the built chain, so advancing it here moves the time by which the breakers judge
  // their reset time-out.
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
};

TEST_F(BuiltChain, FallsFromAFailingAPIToTheNextService) {
  site_.serve("/tavily/search", {.status = 500, .body = "internal error"});
  site_.serve("/ollama/api/web_search", {.body = R"({"results":[{"title":"O","url":"https://o.example/","content":"c"}]})",
                                         .content_type = "application/json"});
  // Both keys contain the word "secret", so a single substring check on the logs covers them both.
  auto chain = build("tvly-secret", "ollama-secret");

  testing::LogCapture logs;
  SearchResponse response = chain->Search(Context::background(), "what is new");
  EXPECT_EQ(response.Engine, "ollama");
  ASSERT_EQ(response.Results.size(), 1u);
  EXPECT_EQ(response.Results[0].Title, "O");
  for (const auto& entry : logs.entries()) {
    // Each entry is searched in its complete JSON form, which covers the message and the fields
    // together.
    std::string line = log::format_json_line(entry);
    EXPECT_THAT(line, Not(HasSubstr("secret")));
    EXPECT_THAT(line, Not(HasSubstr("what is new")));
  }
}

TEST_F(BuiltChain, ReportsEveryServiceWhenNoneAnswersAndSkipsThemOnceTheirBreakersOpen) {
  site_.serve("/so360/s", {.status = 502, .body = "bad gateway"});
  // This answer has status 200 but holds no result blocks. The chain counts it as a failure,
  // "empty results", just as it does an error status.
  site_.serve("/bing/search", {.body = "<html>captcha</html>"});
  auto chain = build("", "");

  testing::LogCapture quiet;
  // Three searches bring both breakers to their threshold of 3, so the fourth search finds both
  // circuits open.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(chain->Search(Context::background(), "q").Error,
              "all search providers failed: so360: 360 returned status 502; bing: empty results");
  }
  EXPECT_EQ(chain->Search(Context::background(), "q").Error,
            "all search providers failed: so360: circuit open; bing: circuit open");
  // Three searches times two services make 6 requests; the fourth search, stopped by the open
  // breakers, added none.
  EXPECT_EQ(site_.requests().size(), 6u);

  // Only Bing recovers. so360 still answers 502, so the last search has to get past it once more.
  site_.serve("/bing/search", {.body = testing::bingPage({testing::bingBlock("https://example.org/", "Back")})});
  // One second more than the 30 s reset time-out, because at exactly 30 s a breaker is still open.
  clock_->advance(31s);
  SearchResponse recovered = chain->Search(Context::background(), "q");
  EXPECT_EQ(recovered.Engine, "bing");
  EXPECT_EQ(recovered.Results.at(0).Title, "Back");
}

}  // namespace
}  // namespace quenlo::search
