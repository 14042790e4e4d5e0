// 360 So: its own result blocks, the fallback scraper, and its errors.
#include "search/so360.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "canned_site.h"
#include "pages.h"

namespace quenlo::search {
namespace {

using testing::CannedSite;
using testing::so360Block;
using testing::so360Page;
using ::testing::ElementsAre;
using ::testing::Field;

// Blocks two and three point back into 360, over https and http, and block four has a title of
// blanks only, so just the first and last survive. Titles and snippets pass through tag stripping
// and entity decoding: "&#8451;" arrives as ℃.
TEST(So360Parser, ReadsTheResultBlocksAndDropsLinksBackInto360) {
  const std::string page = so360Page({
      so360Block("https://example.org/weather", "北京<em>天气</em>预报", "今天&nbsp;晴，<b>25</b>&#8451;"),
      so360Block("https://www.so.com/link?m=abc", "A redirect through 360"),
      so360Block("http://www.so.com/s?q=more", "Related search"),
      so360Block("https://example.org/empty", "  "),
      // The first link of the block wins, wherever it stands.
      "<li class=\"res-list\"><p class=\"res-desc\">see <a href=\"https://first.example/\">x</a></p>"
      "<h3 class=\"res-title\"><a href=\"https://second.example/\">Two links</a></h3></li>",
  });
  // The score 0.7 marks hits read from 360's own blocks; the fallback scraper gives 0.5. The
  // snippet "see x" keeps the text of the link inside the description.
  EXPECT_THAT(parseSo360Results(page),
              ElementsAre(SearchResult{.Title = "北京天气预报",
                                       .URL = "https://example.org/weather",
                                       .Snippet = "今天 晴，25℃",
                                       .Score = 0.7},
                          SearchResult{.Title = "Two links", .URL = "https://first.example/",
                                       .Snippet = "see x", .Score = 0.7}));
}

TEST(So360Parser, FallsBackToTheGenericScraperForAnUnknownLayout) {
  const std::string page =
      "<html><body><div class=\"new-layout\">"
      "<a href=\"https://www.so.com/settings\">settings</a>"
      "<div class=\"card\"><a href=\"https://news.example.org/2025/story\">story</a>"
      "<p>A paragraph long enough to be a snippet.</p></div>"
      "<div class=\"card\"><a href=\"https://example.net\">net</a></div>"
      "</div></body></html>";
  // The score 0.5 shows that the hits came through the fallback. The last link has no paragraph
  // after it, so its snippet stays empty.
  EXPECT_THAT(parseSo360Results(page),
              ElementsAre(SearchResult{.Title = "/2025/story",
                                       .URL = "https://news.example.org/2025/story",
                                       .Snippet = "A paragraph long enough to be a snippet.",
                                       .Score = 0.5},
                          SearchResult{.Title = "example.net", .URL = "https://example.net", .Score = 0.5}));
}

// One provider is used throughout while the canned reply for "/s" is swapped before each search,
// so every check belongs to the reply served just above it.
TEST(So360Provider, SendsTheQueryAndReportsItsErrors) {
  CannedSite site;
  So360Provider so360({.BaseURL = site.base(), .Timeout = std::chrono::seconds(5)});

  site.serve("/s", {.body = so360Page({so360Block("https://example.org/", "Example")})});
  auto found = so360.Search(Context::background(), "天气 预报");
  // The result must be tested before it is dereferenced; on failure the error text is printed
  // instead.
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->Engine, "so360");
  EXPECT_THAT(found->Results, ElementsAre(Field(&SearchResult::Title, "Example")));
  // The query travels as form-encoded UTF-8: three escapes for each Chinese character and '+' for
  // the blank.
  EXPECT_EQ(site.lastTarget(), "/s?q=%E5%A4%A9%E6%B0%94+%E9%A2%84%E6%8A%A5");
  EXPECT_EQ(site.requests().back().header("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.8");

  // The only link leads back to 360, so the block parser and the fallback both end up with
  // nothing. An empty list is reported as an error that quotes the query, not as a success without
  // results.
  site.serve("/s", {.body = "<html><a href=\"https://www.so.com/\">home</a></html>"});
  auto none = so360.Search(Context::background(), "天气");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "360: no results parsed for query: 天气");

  // A refusal is reported by its status code, not as a page without results.
  site.serve("/s", {.status = 403, .body = "forbidden"});
  auto refused = so360.Search(Context::background(), "q");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "360 returned status 403");

  // Nothing is expected to listen on port 1 of the local machine, so the connection itself fails.
  // Only the prefix is compared, because the rest depends on the transport.
  auto unreachable = So360Provider({.BaseURL = "http://127.0.0.1:1"}).Search(Context::background(), "q");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with("360 request failed: ")) << unreachable.error().message();
}

}  // namespace
}  // namespace quenlo::search
