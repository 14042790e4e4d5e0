// The JSON form of a hit, as the window receives it and messages store it.
#include "search/types.h"

#include <gtest/gtest.h>

#include "common/json_text.h"

namespace quenlo::search {
namespace {

TEST(SearchResultJSON, LeavesOutEmptyContentAndZeroScore) {
  nlohmann::ordered_json plain = SearchResult{.Title = "T", .URL = "https://t.example/", .Snippet = ""};
  EXPECT_EQ(json_text::write(plain), R"({"title":"T","url":"https://t.example/","snippet":""})");

  nlohmann::ordered_json full =
      SearchResult{.Title = "<T>", .URL = "u", .Snippet = "s", .RawContent = "page", .Score = 0.7};
  EXPECT_EQ(json_text::write(full),
            R"({"title":"\u003cT\u003e","url":"u","snippet":"s","raw_content":"page","score":0.7})");
}

}  // namespace
}  // namespace quenlo::search
