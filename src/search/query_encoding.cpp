#include "search/query_encoding.h"

#include "common/http_client.h"
#include "search/code_points.h"

namespace quenlo::search {

std::string queryEscape(std::string_view text) {
  // url_encode writes a blank as %20 and every '%' of the text as %25, so each "%20" in its
  // output stands for a blank.
  std::string encoded = http::url_encode(text);
  std::string out;
  out.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded.compare(i, 3, "%20") == 0) {
      out.push_back('+');
      i += 2;
    } else {
      out.push_back(encoded[i]);
    }
  }
  return out;
}

bool containsCJK(std::string_view text) {
  for (CodePoint c = firstCodePoint(text); c.length > 0; c = firstCodePoint(text)) {
    if ((c.value >= 0x4E00 && c.value <= 0x9FFF) || (c.value >= 0x3400 && c.value <= 0x4DBF) ||
        (c.value >= 0x3040 && c.value <= 0x30FF)) {
      return true;
    }
    text.remove_prefix(c.length);
  }
  return false;
}

}  // namespace quenlo::search
