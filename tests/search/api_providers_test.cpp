// Ollama's and Tavily's search APIs: requests, answers, status errors and broken replies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "canned_site.h"
#include "search/ollama.h"
#include "search/tavily.h"

namespace quenlo::search {
namespace {

using testing::CannedSite;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr auto kJson = "application/json";

// GoogleTest builds a new fixture for each test, so canned answers and recorded requests do not
// carry over from one test to the next.
class APIProviders : public ::testing::Test {
 protected:
  // The providers get the local site as their base address and add their own path to it,
  // /api/web_search for Ollama and /search for Tavily.
  Endpoint endpoint() const { return {.BaseURL = site_.base(), .Timeout = std::chrono::seconds(5)}; }
  CannedSite site_;
};

TEST_F(APIProviders, OllamaPostsTheQueryWithTheKeyAndKeepsHitsAsGiven) {
  // The three entries cover a full hit with an unknown field, one with an empty title and null
  // content, and a bare null. The unknown field is ignored, null content becomes an empty snippet,
  // and the null entry becomes an empty result instead of an error.
  site_.serve("/api/web_search", {.body = R"({"results":[
      {"title":"Ollama","url":"https://ollama.example/","content":"Run models locally.","extra":1},
      {"title":"","url":"https://www.bing.com/x","content":null},
      null]})", .content_type = kJson});
  // MaxResults is 2 but three hits come back, and the body checked below carries no limit: for
  // Ollama the option neither reaches the service nor cuts the list.
  auto response = OllamaProvider("ok-key", endpoint()).SearchWithOpts(Context::background(), "local <llm>", {.MaxResults = 2});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->Engine, "ollama");
  EXPECT_THAT(response->Results,
              ElementsAre(SearchResult{.Title = "Ollama", .URL = "https://ollama.example/", .Snippet = "Run models locally."},
                          SearchResult{.URL = "https://www.bing.com/x"}, SearchResult{}));

  auto request = site_.requests().back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("Authorization"), "Bearer ok-key");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.body, R"({"query":"local \u003cllm\u003e"})");
}

TEST_F(APIProviders, TavilyAsksWithTheOptionsAndReturnsAnswerAndScores) {
  site_.serve("/search", {.body = R"({"query":"q","answer":"Forty-two.","results":[
      {"title":"T","url":"https://t.example/","content":"c","score":0.93,"raw_content":"ignored"}]})",
                          .content_type = kJson});
  TavilyProvider tavily("tvly-key", endpoint());

  // A MaxResults of 0 means "not set" and is sent as max_results 10, while both include flags are
  // passed on as given.
  auto response = tavily.SearchWithOpts(Context::background(), "q",
                                        {.MaxResults = 0, .IncludeAnswer = true, .IncludeRawContent = true});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->Engine, "tavily");
  EXPECT_EQ(response->Answer, "Forty-two.");
  EXPECT_THAT(response->Results,
              ElementsAre(SearchResult{.Title = "T", .URL = "https://t.example/", .Snippet = "c", .Score = 0.93}));
  // An exact text comparison, so it also fixes the alphabetical order of the keys and the default
  // search_depth of "basic".
  EXPECT_EQ(site_.requests().back().body,
            R"({"include_answer":true,"include_raw_content":true,"max_results":10,"query":"q","search_depth":"basic"})");
  EXPECT_EQ(site_.requests().back().header("Authorization"), "Bearer tvly-key");

  // Search without options asks for 5 results and turns both extras off, unlike the 10 that
  // SearchWithOpts puts in place of a zero.
  ASSERT_TRUE(tavily.Search(Context::background(), "q"));
  EXPECT_EQ(site_.requests().back().body,
            R"({"include_answer":false,"include_raw_content":false,"max_results":5,"query":"q","search_depth":"basic"})");
}

TEST_F(APIProviders, AnEmptyKeyFailsWithoutAnyRequest) {
  auto ollama = OllamaProvider("", endpoint()).Search(Context::background(), "q");
  auto tavily = TavilyProvider("", endpoint()).Search(Context::background(), "q");
  ASSERT_FALSE(ollama);
  ASSERT_FALSE(tavily);
  EXPECT_EQ(ollama.error().message(), "ollama api key is empty");
  EXPECT_EQ(tavily.error().message(), "tavily api key is empty");
  // The key is checked before anything is sent; a request made in spite of the empty key would
  // have been recorded by the site.
  EXPECT_TRUE(site_.requests().empty());
}

TEST_F(APIProviders, AStatusOtherThan200CarriesTheBodyButNeverTheKey) {
  site_.serve("/search", {.status = 429, .body = R"({"detail":"rate limited"})", .content_type = kJson});
  // This reply repeats the key that the provider is given below. The expected error holds "[api
  // key]" in its place, so a key echoed by the service does not get into messages.
  site_.serve("/api/web_search", {.status = 401, .body = "invalid key: secret-key-123", .content_type = "text/plain"});

  auto tavily = TavilyProvider("tvly", endpoint()).Search(Context::background(), "q");
  ASSERT_FALSE(tavily);
  EXPECT_EQ(tavily.error().message(), R"(tavily api returned status 429: {"detail":"rate limited"})");

  auto ollama = OllamaProvider("secret-key-123", endpoint()).Search(Context::background(), "q");
  ASSERT_FALSE(ollama);
  EXPECT_EQ(ollama.error().message(), "ollama api returned status 401: invalid key: [api key]");
}

TEST_F(APIProviders, RepliesThatDoNotDecodeAreUnmarshalErrors) {
  struct Case {
    std::string body;
    std::string error;  // empty: decodes
  };
  // The failing bodies go from invalid JSON and an empty body to valid JSON of the wrong shape: an
  // array at the top, results that are text, a score that is text, a number as a hit, a numeric
  // answer. A null, whether the whole body or a field, counts as absent and decodes to an empty
  // response.
  const Case cases[] = {
      {"not json", "tavily unmarshal response: "},
      {"", "tavily unmarshal response: "},
      {"[]", "tavily unmarshal response: "},
      {R"({"results":"many"})", "tavily unmarshal response: "},
      {R"({"results":[{"score":"high"}]})", "tavily unmarshal response: "},
      {R"({"results":[7]})", "tavily unmarshal response: "},
      {R"({"answer":5})", "tavily unmarshal response: "},
      {R"({"results":[{"score":1e400}]})", "tavily unmarshal response: "},  // beyond a double
      {"null", ""},
      {R"({"results":null,"answer":null})", ""},
  };
  TavilyProvider tavily("k", endpoint());
  for (const Case& c : cases) {
    // Serving the same path again replaces the previous answer, so one provider can go through all
    // the cases.
    site_.serve("/search", {.body = c.body, .content_type = kJson});
    auto response = tavily.Search(Context::background(), "q");
    if (c.error.empty()) {
      ASSERT_TRUE(response) << c.body << ": " << response.error().message();
      EXPECT_TRUE(response->Results.empty());
    } else {
      ASSERT_FALSE(response) << c.body;
      // The prefix alone is compared, which leaves the wording of the decoding detail after it
      // open.
      EXPECT_THAT(response.error().message(), StartsWith(c.error)) << c.body;
    }
  }

  // The byte \xe9 is "é" in Latin-1 but not valid UTF-8 by itself. The reply must still decode,
  // with U+FFFD in place of that byte, so one bad character does not cost the whole answer.
  site_.serve("/api/web_search", {.body = "{\"results\":[{\"title\":\"Caf\xe9\"}]}", .content_type = kJson});
  auto ollama = OllamaProvider("k", endpoint()).Search(Context::background(), "q");
  ASSERT_TRUE(ollama) << ollama.error().message();
  EXPECT_EQ(ollama->Results.at(0).Title, "Caf\uFFFD");

  // An object where the list of results belongs is an error, not an empty list.
  site_.serve("/api/web_search", {.body = R"({"results":{"title":"x"}})", .content_type = kJson});
  auto wrong = OllamaProvider("k", endpoint()).Search(Context::background(), "q");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), StartsWith("ollama unmarshal response: "));
}

TEST_F(APIProviders, AnUnreachableServiceIsARequestFailure) {
  // Nothing normally listens on port 1, so the connection is refused at once and the test need not
  // wait for a timeout.
  Endpoint nowhere{.BaseURL = "http://127.0.0.1:1"};
  auto tavily = TavilyProvider("k", nowhere).Search(Context::background(), "q");
  auto ollama = OllamaProvider("k", nowhere).Search(Context::background(), "q");
  ASSERT_FALSE(tavily);
  ASSERT_FALSE(ollama);
  // The failure names the method and the full URL, which shows that the path was joined to the
  // base address before the request was tried.
  EXPECT_THAT(tavily.error().message(), StartsWith("tavily request failed: Post \"http://127.0.0.1:1/search\": "));
  EXPECT_THAT(ollama.error().message(), StartsWith("ollama request failed: "));
}

}  // namespace
}  // namespace quenlo::search
