// Pages built to hurt: huge, unclosed, repetitive. Each must be handled in time linear in its
// size (a quadratic pass over 10 MiB would not finish) and without crashing.
#include <gtest/gtest.h>

#include "common/utf8.h"
#include "search/bing.h"
#include "search/scraper_toolkit.h"
#include "search/so360.h"
#include "search/strip_html.h"

namespace quenlo::search {
namespace {

constexpr size_t kTenMiB = 10 * 1024 * 1024;

// Appends whole pieces until the text has at least the wanted size, so it can end up to one piece
// less a byte over; the extra reserve covers that. The piece must not be empty, or the loop would
// never end.
std::string repeat(const std::string& piece, size_t total) {
  std::string out;
  out.reserve(total + piece.size());
  while (out.size() < total) out += piece;
  return out;
}

TEST(HostileInput, StripHTMLTakesHugeBrokenMarkup) {
  const std::string unclosed(kTenMiB, '<');
  // A "<" that never meets its ">" is not a tag, so all the input has to come back as text.
  EXPECT_EQ(stripHTML(unclosed).size(), kTenMiB);
  EXPECT_EQ(stripHTML(repeat("<a <b <c ", kTenMiB)).find('<'), 0u);
  // Each 8-byte piece leaves one "x". 10 MiB divides evenly by 8, so the expected length is exact.
  EXPECT_EQ(stripHTML(repeat("<b>x</b>", kTenMiB)), std::string(kTenMiB / 8, 'x'));
  EXPECT_EQ(stripHTML(repeat("&#", kTenMiB)), repeat("&#", kTenMiB));
  // The number is far beyond any code point, so the reference stays as it was written: "&#", the
  // digits and ";" make kTenMiB + 3 bytes.
  EXPECT_EQ(stripHTML("&#" + std::string(kTenMiB, '9') + ";").size(), kTenMiB + 3);
  const size_t pieces = kTenMiB / 9;
  // References are decoded once only: the 9 bytes "&amp;amp;" become the 5 bytes "&amp;", not "&".
  // Rounding down to whole pieces keeps both sides the same length.
  EXPECT_EQ(stripHTML(repeat("&amp;amp;", pieces * 9)), repeat("&amp;", pieces * 5));
  // The first two references name surrogates, which have no valid UTF-8 form; the third names the
  // last Unicode code point.
  std::string references = stripHTML(repeat("&#xDFFF;&#55296;&#1114111;", kTenMiB / 4));
  EXPECT_TRUE(utf8::is_valid(references));
}

TEST(HostileInput, BingParserTakesTenMebibytesOfMarkup) {
  // No block, heading or anchor is ever closed, so there is much to scan and nothing to return.
  std::string page = repeat("<li class=\"b_algo\"><h2><a href=\"https://x.example/", kTenMiB);
  EXPECT_TRUE(parseBingResults(page).empty());
  page = "<li class=\"b_algo\">" + repeat("<h2 <a href=\"http://", kTenMiB);
  EXPECT_TRUE(parseBingResults(page).empty());
}

TEST(HostileInput, FallbackScraperTakesTenMebibytesOfLinksAndHeadings) {
  std::string page;
  page.reserve(kTenMiB + 100);
  for (int i = 0; page.size() < kTenMiB; ++i) {
    std::string n = std::to_string(i);
    page += "<h2>heading " + n + "</h2><a href=\"https://site.example/" + n + "\"><p>p " + n + "</p>";
  }
  auto hits = parseSo360Results(page);
  EXPECT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].URL, "https://site.example/0");

  const std::string far_link = "https://far.example/x";
  // The link lies behind 10 MiB of other paragraphs, so the snippet has to come from beside the
  // link and not from the first paragraph on the page.
  std::string far = repeat("<p>filler paragraph</p>", kTenMiB) + "<a href=\"" + far_link + "\"><p>the paragraph near the end</p>";
  EXPECT_EQ(extractSnippetNearLink(far, far_link), "the paragraph near the end");
}

TEST(HostileInput, RepetitiveLinksDoNotSlowTheSubstringSearches) {
  // Many long, nearly equal links: a naive substring search would compare each in full.
  std::string page;
  for (int i = 0; page.size() < kTenMiB; ++i) {
    // The links differ only in the number after 4,000 equal letters, so no two are the same.
    page += "<a href=\"https://a.example/" + std::string(4000, 'a') + std::to_string(i) + "\">";
  }
  EXPECT_FALSE(parseGenericSearchResults(page).empty());
}

}  // namespace
}  // namespace quenlo::search
