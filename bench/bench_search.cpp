// Cleaning and parsing a 1 MB Bing result page. The baseline removes the tags alone with the
// pattern engine (RE2 and the tag pattern `<[^>]+>`), the least a pattern-based cleaner does;
// stripHTML does that and every other cleaning step with its own scanners.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include "search/bing.h"
#include "search/strip_html.h"

namespace {

// A result block in the shape Bing serves, with the usual clutter of attributes and entities.
std::string resultBlock(int n) {
  return "<li class=\"b_algo\" data-id=\"" + std::to_string(n) +
         "\"><div class=\"b_tpcn\"><a class=\"tilk\" href=\"https://example.org/\" h=\"ID=SERP\">"
         "<div class=\"tpic\"><img src=\"data:image/png;base64,AAAA\" alt=\"\"></div></a></div>"
         "<h2><a href=\"https://example.org/articles/" + std::to_string(n) +
         "?ref=serp&amp;lang=en\" h=\"ID=SERP,5" + std::to_string(n) + "\">Example &amp; result "
         "<strong>number</strong> " + std::to_string(n) + " &mdash; a title</a></h2>\n"
         "<div class=\"b_caption\"><p class=\"b_lineclamp2\"><span class=\"news_dt\">Mar 3, 2025</span>"
         "&ensp;&#0183;&ensp;Snippet text with <strong>highlighted</strong> words, &quot;quotes&quot;, "
         "&#x4e2d;&#25991; characters and a few more words to make it realistic.</p></div>"
         "<div class=\"b_attribution\"><cite>https://example.org › articles</cite></div></li>\n";
}

// Ten result blocks, the last without a caption, then the rest of a real page (sidebar,
// related searches, scripts) up to 1 MB: the parser has to read past the tenth block to the
// end of the page looking for its snippet, its worst realistic case.
std::string sidebarPiece(int n) {
  return "<li class=\"b_ans\"><div class=\"b_rs\"><h2>Related searches</h2><ul><li><a href=\"/search?q=related+" +
         std::to_string(n) + "&amp;FORM=QSRE1\">related <strong>query</strong> " + std::to_string(n) +
         "</a></li></ul></div></li>\n<script type=\"text/javascript\">var _w=window;_w.rms&&_w.rms.js({\"A:" +
         std::to_string(n) + "\":0});</script>\n";
}

const std::string& page() {
  static const std::string text = [] {
    std::string html = "<!DOCTYPE html><html><head><title>query - Search</title></head><body>"
                       "<ol id=\"b_results\">";
    for (int n = 0; n < 9; ++n) html += resultBlock(n);
    html += "<li class=\"b_algo\"><h2><a href=\"https://example.org/last\">The last result</a></h2></li>";
    for (int n = 0; html.size() < 1'000'000; ++n) html += sidebarPiece(n);
    return html + "</ol></body></html>";
  }();
  return text;
}

void tagPatternOnly(benchmark::State& state) {
  const RE2 tag("<[^>]+>");
  for (auto _ : state) {
    std::string text = page();
    RE2::GlobalReplace(&text, tag, "");
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page().size()));
}
BENCHMARK(tagPatternOnly)->Name("page_1MB/baseline");

void stripHTML(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quenlo::search::stripHTML(page()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page().size()));
}
BENCHMARK(stripHTML)->Name("page_1MB/stripHTML");

void parseBing(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quenlo::search::parseBingResults(page()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page().size()));
}
BENCHMARK(parseBing)->Name("page_1MB/parseBingResults");

}  // namespace
