// The patterns the page scrapers read result pages with, compiled once and shared (RE2 objects
// are safe for concurrent use; stripHTML scans its own simpler patterns by hand). They match
// byte by byte: `.` is any byte but a line break and `[^>]` any byte but '>', so a page with
// broken UTF-8 is read the same way as a clean one, and RE2 keeps every search linear in the
// page's length.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace quenlo::search {

struct Patterns {
  RE2 bingBlockStart{R"re(<li class="b_algo"[\s>])re", options()};
  RE2 bingTitleLink{R"re(<h2[^>]*>\s*<a[^>]*href="(https?://[^"]+)"[^>]*>(.*?)</a>)re", options()};
  RE2 bingSnippet{R"re(<div class="b_caption">\s*<p[^>]*>(.*?)</p>)re", options()};
  RE2 so360BlockStart{R"re(<li[^>]*class="res-list"[^>]*>)re", options()};
  RE2 so360Title{R"re(<h3[^>]*class="res-title"[^>]*>\s*<a[^>]*>(.*?)</a>)re", options()};
  RE2 link{R"re(<a[^>]+href="(https?://[^"]+)"[^>]*>)re", options()};  // 360 So's and the generic one
  RE2 so360Snippet{R"re(<p[^>]*class="res-desc"[^>]*>(.*?)</p>)re", options()};
  RE2 heading{R"re(<h[1-6][^>]*>(.*?)</h[1-6]>)re", options()};
  RE2 paragraph{R"re(<p[^>]*>(.*?)</p>)re", options()};

 private:
  static RE2::Options options();
};

const Patterns& patterns();

// Start offsets of the first `limit` matches in `text`, in order.
std::vector<size_t> matchStarts(const RE2& pattern, std::string_view text, size_t limit);

// The first match's groups; false when there is none. `groups` gets pattern.NumberOfCapturingGroups() views into `text`.
bool firstMatch(const RE2& pattern, std::string_view text, std::vector<std::string_view>& groups);

// Calls `visit` with the offset and first group of every match in order, until it returns false.
void forEachMatch(const RE2& pattern, std::string_view text,
                  const std::function<bool(size_t offset, std::string_view group)>& visit);

}  // namespace quenlo::search
