// The scrapers' shared toolkit: self links, the final filter, snippets near a link, link
// titles and the fallback scraper.
#include "search/scraper_toolkit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "search/link_address.h"

namespace quenlo::search {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

TEST(SelfLinks, NameTheSearchEnginesAnywhereInTheLink) {
  struct Case {
    std::string link;
    bool self;
  };
  const Case cases[] = {
      {"https://www.bing.com/search?q=x", true},
      {"HTTPS://WWW.SO.COM/link?u=abc", true},
      {"https://www.google.com/url?q=https://example.org", true},
      {"https://duckduckgo.com/?q=x", true},
      {"https://html.duckduckgo.com/", true},
      {"https://search.yahoo.com/search", true},
      {"https://example.org/?ref=www.bing.com", true},  // mentioned in the query counts too
      {"https://bing.com/", false},
      {"https://so.com/", false},
      {"https://yahoo.com/", false},
      {"https://example.org/bing", false},
  };
  // EXPECT lets the loop go on after a mismatch, so the link is printed to tell which row failed.
  for (const Case& c : cases) EXPECT_EQ(isSearchEngineSelfLink(c.link), c.self) << c.link;
}

// Each rejected row breaks one rule: no title, no link, a link back into a search engine, a link
// already taken. The two kept rows stay in input order.
TEST(DedupAndFilter, KeepsTheFirstHitPerLinkWithTitleAndOutsideLink) {
  std::vector<SearchResult> input = {
      {.Title = "A", .URL = "https://a.example/", .Snippet = "first", .Score = 0.5},
      {.Title = "", .URL = "https://b.example/"},
      {.Title = "C", .URL = ""},
      {.Title = "Bing", .URL = "https://www.bing.com/x"},
      {.Title = "A again", .URL = "https://a.example/", .Snippet = "second"},
      {.Title = "D", .URL = "https://d.example/", .Score = 0.7},
  };
  // Whole results are compared, so the snippet "first" and the score 0.5 also prove that a later
  // duplicate neither replaces nor merges into the first hit.
  EXPECT_THAT(dedupAndFilterResults(input),
              ElementsAre(SearchResult{.Title = "A", .URL = "https://a.example/", .Snippet = "first", .Score = 0.5},
                          SearchResult{.Title = "D", .URL = "https://d.example/", .Score = 0.7}));
}

// The paragraph before the link is skipped and "short" is too short, so the bold one wins. Its
// length is judged after tags and outer blanks are gone: "twenty-one bytes!!!!!" is 21 bytes.
TEST(SnippetNearLink, TakesTheFirstLongParagraphWithin2000BytesOfTheLinksFirstAppearance) {
  const std::string link = "https://example.org/page";
  const std::string page =
      "<p>before the link, not taken, long enough though</p>"
      "<a href=\"" + link + "\">x</a><p>short</p><p>  <b>twenty-one bytes!!!!!</b> </p>"
      "<a href=\"" + link + "\">again</a><p>after the second appearance</p>";
  EXPECT_EQ(extractSnippetNearLink(page, link), "twenty-one bytes!!!!!");

  // This paragraph is 20 bytes long and is refused, so together with the 21-byte one above it
  // fixes the limit at more than 20.
  const std::string exactly_twenty = "<a href=\"" + link + "\"></a><p>exactly twenty bytes</p>";
  EXPECT_EQ(extractSnippetNearLink(exactly_twenty, link), "");

  // The 2000 blanks stand after the link and the end of its tag, so the paragraph begins past the
  // 2000-byte window wherever in the link the count starts.
  const std::string far = "<a href=\"" + link + "\"></a>" + std::string(2000, ' ') +
                          "<p>a paragraph that is too far away</p>";
  EXPECT_EQ(extractSnippetNearLink(far, link), "");
  // A link the page doesn't hold gives an empty snippet, not an error.
  EXPECT_EQ(extractSnippetNearLink(page, "https://absent.example/"), "");
}

// The path wins when there is one, without query and fragment and with percent escapes decoded,
// though '+' stays a plus. Otherwise the host is used, with its port but without user and
// password. A bad escape, a blank in the host, a port that is no number, an open bracket or a
// control character gives no title at all.
TEST(LinkAddress, NamesAHitByItsDecodedPathOrItsHost) {
  struct Case {
    std::string link;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {"https://example.org/docs/intro?x=1#top", "/docs/intro"},
      {"https://example.org", "example.org"},
      {"https://example.org?q=1", "example.org"},
      {"http://user:pw@example.org:8080", "example.org:8080"},
      {"https://example.org/%E4%B8%AD%E6%96%87/a+b", "/中文/a+b"},
      {"https://[::1]:8443/x", "/x"},
      {"https://example.org/%zz", std::nullopt},
      {"https://bad host/x", std::nullopt},
      {"https://example.org:port/x", std::nullopt},
      {"https://[::1/x", std::nullopt},
      {"https://example.org/\x01", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(pathOrHost(c.link), c.title) << c.link;
}

// Of the five links, the one into 360 and the repeated guide link are dropped, which leaves three
// hits in page order. A heading becomes a title only if the link contains its text, so "Rust
// Programming Language" names nothing.
TEST(GenericScraper, TurnsEveryDistinctOutsideLinkIntoAHit) {
  const std::string page = R"(<html><body>
<h2>Rust Programming Language</h2>
<h3>https://docs.example.org/guide/start</h3>
<div><a class="x" href="https://rust.example.org">Rust</a><p>Fast, reliable, productive: pick three.</p></div>
<div><a href="https://docs.example.org/guide/start?lang=en">Guide</a><p>Start here to learn the language step by step.</p></div>
<div><a href="https://www.so.com/link?u=1">self</a></div>
<div><a href="https://docs.example.org/guide/start?lang=en">Guide again</a></div>
<div><a href="https://blog.example.org/2024/%E6%96%B0%E9%97%BB">Blog</a></div>
</body></html>)";
  auto hits = parseGenericSearchResults(page);
  // The checks below index into hits, so a wrong count has to end the test here.
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].Title, "rust.example.org");
  EXPECT_EQ(hits[0].Snippet, "Fast, reliable, productive: pick three.");
  EXPECT_EQ(hits[1].Title, "https://docs.example.org/guide/start");  // a heading the link contains
  EXPECT_EQ(hits[1].Snippet, "Start here to learn the language step by step.");
  EXPECT_EQ(hits[2].Title, "/2024/新闻");
  EXPECT_EQ(hits[2].Snippet, "");
  for (const auto& hit : hits) EXPECT_EQ(hit.Score, 0.5);
}

// The first heading holds only an image and strips to empty text. The link does contain the second
// heading, "example", yet the hit is still named by its path "/a".
TEST(GenericScraper, AnEmptyHeadingLeavesEveryLinkNamedByItsAddress) {
  const std::string page =
      "<h1><img src=x></h1><h2>example</h2><a href=\"https://example.org/a\">a</a>";
  EXPECT_THAT(parseGenericSearchResults(page), ElementsAre(Field(&SearchResult::Title, "/a")));
}

// The 2500 blanks after each paragraph exceed the 2000-byte snippet window, so a link can't pick
// up the description of its neighbour. The "Section" headings occur in no link, so the titles come
// from the path.
TEST(GenericScraper, TakesEveryLinkOfALargeRealisticPage) {
  std::string page = "<html><body>";
  for (int i = 0; i < 400; ++i) {
    if (i % 4 == 0) page += "<h3>Section " + std::to_string(i) + "</h3>";
    page += "<div class=\"item\"><a href=\"https://site" + std::to_string(i) +
            ".example/path\">link</a><p>Description of result number " + std::to_string(i) +
            ".</p>" + std::string(2500, ' ') + "</div>";
  }
  auto hits = parseGenericSearchResults(page + "</body></html>");
  ASSERT_EQ(hits.size(), 400u);
  EXPECT_EQ(hits[399].Title, "/path");
  EXPECT_EQ(hits[399].Snippet, "Description of result number 399.");
}

}  // namespace
}  // namespace quenlo::search
