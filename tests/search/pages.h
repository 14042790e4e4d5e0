// Hand-made result pages in the shapes the scrapers expect.
#pragma once

#include <string>
#include <vector>

namespace quenlo::testing {

// One Bing result block; an empty link leaves the title without its anchor.
inline std::string bingBlock(const std::string& link, const std::string& title,
                             const std::string& snippet = "") {
  // The anchor has a line break before it and other attributes around its href, so a scraper
  // cannot count on one fixed spelling. Link, title and snippet go in unescaped: a caller must
  // pass them as valid HTML, and a double quote in the link would end the attribute.
  std::string heading = link.empty() ? "<h2>" + title + "</h2>"
                                     : "<h2 class=\"t\">\n  <a target=\"_blank\" href=\"" + link +
                                           "\" h=\"ID=SERP,5105.1\">" + title + "</a></h2>";
  // Without a snippet the whole caption is left out, rather than left empty.
  std::string caption = snippet.empty() ? ""
                                        : "<div class=\"b_caption\">\n<p class=\"b_lineclamp2\">" +
                                              snippet + "</p></div>";
  // An icon link comes before the heading. It repeats the result's link, or points to icon.example
  // when there is none, so a block without a title link still contains an anchor.
  return "<li class=\"b_algo\" data-tag=\"\"><div class=\"b_tpcn\"><a class=\"tilk\" href=\"" +
         (link.empty() ? std::string("https://icon.example/") : link) +
         "\"><img src=\"/th?id=1\"></a></div>" + heading + caption + "</li>\n";
}

// Joins the blocks in the given order; an empty list gives a page without results. The header link
// lies outside the result list and is not a hit.
inline std::string bingPage(const std::vector<std::string>& blocks) {
  std::string page = "<!DOCTYPE html><html><head><title>results</title></head><body>"
                     "<header><a href=\"https://www.bing.com/images\">Images</a></header>"
                     "<ol id=\"b_results\">";
  for (const auto& block : blocks) page += block;
  return page + "</ol><footer>&copy; Microsoft</footer></body></html>";
}

// One 360 So result block; the thumbnail link comes before the title, as on the real page.
inline std::string so360Block(const std::string& link, const std::string& title,
                              const std::string& snippet = "") {
  // The link appears four times: on the thumbnail, on the title, in data-mdurl and as visible text
  // in the cite. An empty snippet still leaves its empty paragraph, unlike in bingBlock.
  return "<li class=\"res-list\" data-lazyload=\"1\"><a class=\"img\" href=\"" + link +
         "\" target=\"_blank\"><img src=\"//p.ssl.qhimg.com/t.jpg\"></a>"
         "<h3 class=\"res-title\"><a href=\"" + link + "\" data-mdurl=\"" + link + "\">" + title +
         "</a></h3><div class=\"res-rich\"><p class=\"res-desc\">" + snippet +
         "</p></div><p class=\"g-linkinfo\"><cite>" + link + "</cite></p></li>\n";
}

// The help link after the list belongs to no result block.
inline std::string so360Page(const std::vector<std::string>& blocks) {
  std::string page = "<!DOCTYPE html><html><body><div id=\"main\"><ul class=\"result\">";
  for (const auto& block : blocks) page += block;
  return page + "</ul></div><a href=\"https://www.so.com/help\">help</a></body></html>";
}

}  // namespace quenlo::testing
