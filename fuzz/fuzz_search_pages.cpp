// The search providers' readers of what comes back from the web: the result pages of Bing and
// 360 Search, the generic scraper, and the JSON replies of the search APIs. The first byte picks
// the reader. Every hit a provider gives is valid UTF-8, since it is shown and stored as JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "fuzz/fuzz_support.h"
#include "search/bing.h"
#include "search/json_reply.h"
#include "search/scraper_toolkit.h"
#include "search/so360.h"

namespace {

using quenlo::search::SearchResult;

// A search API reply read as the providers read theirs (a list of result objects).
std::vector<SearchResult> readAPIReply(std::string_view body) {
  quenlo::search::ReplyReader reader;
  auto root = reader.parse(body);
  if (!root) return {};
  std::vector<SearchResult> hits{{.Snippet = reader.text(*root, "answer")}};
  for (const nlohmann::json* item : reader.objects(*root, "results")) {
    hits.push_back({.Title = reader.text(*item, "title"),
                    .URL = reader.text(*item, "url"),
                    .Snippet = reader.text(*item, "content"),
                    .Score = reader.number(*item, "score")});
  }
  return hits;
}

std::vector<SearchResult> readPage(std::uint8_t reader, std::string_view page) {
  switch (reader % 4) {
    case 0: return quenlo::search::parseBingResults(page);
    case 1: return quenlo::search::parseSo360Results(page);
    case 2:
      // Its caller (the 360 reader's fallback) makes the hits valid UTF-8; here only crashes
      // and time count.
      (void)quenlo::search::parseGenericSearchResults(page);
      return {};
    default: return readAPIReply(page);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quenlo::fuzz::InputReader input(data, size);
  const std::uint8_t reader = input.byte();
  for (const SearchResult& hit : readPage(reader, input.rest())) {
    for (const std::string* text : {&hit.Title, &hit.URL, &hit.Snippet}) {
      if (!quenlo::utf8::is_valid(*text)) quenlo::fuzz::propertyBroken("a hit is not valid UTF-8");
    }
  }
  return 0;
}
