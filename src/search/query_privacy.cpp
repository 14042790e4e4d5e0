/*
 * Derives a length and a hash from the query for log entries, and masks the query in a text in up
 * to three spellings, one after the other.
 */
#include "search/query_privacy.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "common/http_client.h"
#include "common/utf8.h"
#include "search/query_encoding.h"

namespace quenlo::search {
namespace {

constexpr std::string_view kMask = "[query]";

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  // An empty text is found at every position, so the loop would insert masks without end.
  if (what.empty()) return;
  // Resumes behind the inserted mask; otherwise the query "query" would match inside "[query]"
  // again and again.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

log::Field queryLengthField(std::string_view query) {
  return log::Field("query_length", utf8::count_code_points(query));
}

log::Field queryHashField(std::string_view query) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : query) {
    // XOR comes before the multiplication, as FNV-1a requires; the product wraps modulo 2^64.
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return log::Field("query_hash", fmt::format("{:016x}", hash));
}

std::string maskQuery(std::string text, std::string_view query) {
  const std::array<std::string, 3> forms = {std::string(query), queryEscape(query),
                                            http::url_encode(query)};
  for (size_t i = 0; i < forms.size(); ++i) {
    // "a b" gives three forms, "a b", "a+b" and "a%20b".
    if (i > 0 && forms[i] == forms[i - 1]) continue;  // plain text encodes to itself
    replaceAll(text, forms[i], kMask);
  }
  return text;
}

}  // namespace quenlo::search
