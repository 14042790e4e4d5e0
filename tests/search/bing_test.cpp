// Bing: the request it sends, the result blocks it reads and the errors it reports.
#include "search/bing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/utf8.h"
#include "canned_site.h"
#include "pages.h"

namespace quenlo::search {
namespace {

using testing::bingBlock;
using testing::bingPage;
using testing::CannedAnswer;
using testing::CannedSite;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Two of the six blocks survive. Dropped are the one without a link, the one whose title holds an
// image but no text, the repeated URL (the first hit wins) and the link to Bing's own host. Tags
// are stripped and entities decoded, so &amp; in the link becomes & in the URL.
TEST(BingParser, ReadsTitleLinkAndSnippetOfEachBlock) {
  const std::string page = bingPage({
      bingBlock("https://example.org/a?x=1&amp;y=2", "Example <strong>A</strong> &amp; more",
                "<span class=\"news_dt\">Mar 3</span>&ensp;&#0183;&ensp;Snippet of A"),
      bingBlock("", "Heading without a link"),
      bingBlock("https://example.org/empty", "<img src=\"x.png\">"),
      bingBlock("https://example.org/a?x=1&amp;y=2", "Duplicate of A", "dup"),
      bingBlock("https://www.bing.com/videos/1", "Bing's own page"),
      bingBlock("http://example.org/b", "B without snippet"),
  });
  // Each hit carries the same score of 0.5, and a block without a snippet is kept with that field
  // empty.
  EXPECT_THAT(parseBingResults(page),
              ElementsAre(SearchResult{.Title = "Example A & more",
                                       .URL = "https://example.org/a?x=1&y=2",
                                       .Snippet = "Mar 3 · Snippet of A",
                                       .Score = 0.5},
                          SearchResult{.Title = "B without snippet", .URL = "http://example.org/b", .Score = 0.5}));
}

TEST(BingParser, ReadsOnlyTheFirstTenBlocks) {
  // All 15 blocks have a title and a link of their own, so nothing but the limit can shorten the
  // list. "Result 10" as the last hit shows that the page's order is kept.
  std::vector<std::string> blocks;
  for (int i = 1; i <= 15; ++i) {
    blocks.push_back(bingBlock("https://example.org/" + std::to_string(i), "Result " + std::to_string(i)));
  }
  auto hits = parseBingResults(bingPage(blocks));
  ASSERT_EQ(hits.size(), 10u);
  EXPECT_EQ(hits.back().Title, "Result 10");
}

TEST(BingParser, APageOfAnotherLayoutGivesNoHitsAndBrokenBytesBecomeReplacements) {
  // A page without result blocks, such as a captcha, gives an empty list and no error.
  EXPECT_TRUE(parseBingResults("<html><body><div class=\"captcha\">verify</div></body></html>").empty());

  // Neither \xff nor a lone \xe9 is valid UTF-8. In the title each becomes one U+FFFD; for the URL
  // the test asks just that it ends up valid.
  auto hits = parseBingResults(bingPage({bingBlock("https://example.org/\xff", "Caf\xe9 \xff")}));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Title, "Caf\uFFFD \uFFFD");
  EXPECT_TRUE(utf8::is_valid(hits[0].URL));
}

TEST(BingProvider, SendsTheQueryWithBrowserHeadersAndTheChineseMarketForCJK) {
  CannedSite site;
  site.serve("/search", {.body = bingPage({bingBlock("https://example.org/", "Example")})});
  BingProvider bing({.BaseURL = site.base(), .Timeout = std::chrono::seconds(5)});

  struct Case {
    std::string query;
    std::string target;
  };
  // Spaces become + and a literal + becomes %2B, so the two stay distinct. Chinese characters and
  // Japanese kana add cc=cn and setlang=zh-Hans; Korean Hangul does not, so the market follows
  // from the script of the query and not from its being non-ASCII.
  const Case cases[] = {
      {"hello world", "/search?q=hello+world"},
      {"C++ & Go 100%", "/search?q=C%2B%2B+%26+Go+100%25"},
      {"天气 预报", "/search?q=%E5%A4%A9%E6%B0%94+%E9%A2%84%E6%8A%A5&cc=cn&setlang=zh-Hans"},
      {"カタカナ", "/search?q=%E3%82%AB%E3%82%BF%E3%82%AB%E3%83%8A&cc=cn&setlang=zh-Hans"},
      {"한국어", "/search?q=%ED%95%9C%EA%B5%AD%EC%96%B4"},
  };
  for (const Case& c : cases) {
    auto response = bing.Search(Context::background(), c.query);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->Engine, "bing");
    EXPECT_EQ(response->Results.size(), 1u);
    EXPECT_EQ(site.lastTarget(), c.target);
  }
  // This is the request of the last case, the Korean one: Accept-Language still prefers zh-CN, so
  // that header does not depend on the query.
  auto request = site.requests().back();
  EXPECT_EQ(request.method, "GET");
  EXPECT_THAT(request.header("User-Agent"), HasSubstr("Chrome/130.0.0.0 Safari/537.36"));
  EXPECT_EQ(request.header("Accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  EXPECT_EQ(request.header("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.8");
}

TEST(BingProvider, ZeroHitsIsASuccessAndABadStatusAnError) {
  CannedSite site;
  BingProvider bing({.BaseURL = site.base()});
  // No hits is a valid outcome: the response is a success and still names its engine.
  site.serve("/search", {.body = "<html>nothing here</html>"});
  auto empty = bing.SearchWithOpts(Context::background(), "q", {.MaxResults = 3});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Results.empty());
  EXPECT_EQ(empty->Engine, "bing");

  // The 503 page holds a readable result block, which shows that the status decides before the
  // body is considered.
  site.serve("/search", {.status = 503, .body = bingPage({bingBlock("https://example.org/", "x")})});
  auto failed = bing.Search(Context::background(), "q");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "bing returned status 503");
}

TEST(BingProvider, TellsAFailedRequestFromABrokenOffAnswer) {
  // A refused connection fails before there is any answer, so the error is "request failed" and
  // quotes the URL with the encoded query.
  BingProvider nobody({.BaseURL = "http://127.0.0.1:1"});
  auto refused = nobody.Search(Context::background(), "q");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith("bing request failed: Get \"http://127.0.0.1:1/search?q=q\": "));

  CannedSite site;
  // Here an answer does begin but the connection breaks off within the body, which must be
  // reported as a read error. Parsing the part received would pass off a cut page as one without
  // hits.
  site.serve("/search", {.body = std::string(100000, 'x'), .break_off = true});
  auto broken = BingProvider({.BaseURL = site.base()}).Search(Context::background(), "q");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), StartsWith("bing read response: "));
}

TEST(BingProvider, ReadsAtMostTenMebibytesOfAPage) {
  CannedSite site;
  std::string page = bingPage({bingBlock("https://example.org/", "First")});
  // The 11 MiB of spaces push the second block past the 10 MiB limit. The page is cut there
  // without an error, so the first hit is still returned; if the whole page were read, there would
  // be two.
  page += std::string(11 * 1024 * 1024, ' ') + bingBlock("https://example.org/late", "Beyond the limit");
  site.serve("/search", {.body = page});
  auto response = BingProvider({.BaseURL = site.base()}).Search(Context::background(), "q");
  ASSERT_TRUE(response) << response.error().message();
  ASSERT_EQ(response->Results.size(), 1u);
  EXPECT_EQ(response->Results[0].Title, "First");
}

}  // namespace
}  // namespace quenlo::search
