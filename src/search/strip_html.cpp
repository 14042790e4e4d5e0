#include "search/strip_html.h"

#include <array>
#include <optional>
#include <utility>

#include "common/utf8.h"
#include "search/code_points.h"

namespace quenlo::search {
namespace {

// The steps below are hand-written scanners for the patterns `<[^>]+>` (a tag), `&#(\d+);`,
// `&#x([0-9a-fA-F]+);` and `\s+`, with the same leftmost, non-overlapping matches. A pattern
// engine pays a fixed cost per match, which made markup-dense pages (a tag every few bytes)
// many times slower to clean.

constexpr char32_t kLastReference = 0x10FFFE;

// Replaced in this order, each everywhere.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kEntities = {{
    {"&ensp;", " "},
    {"&emsp;", "  "},
    {"&thinsp;", " "},
    {"&middot;", "·"},
    {"&mdash;", "—"},
    {"&ndash;", "–"},
    {"&amp;", "&"},
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&quot;", "\""},
    {"&#39;", "'"},
    {"&nbsp;", " "},
}};

std::string removeTags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  while (from < text.size()) {
    size_t open = text.find('<', from);
    size_t close = open == std::string_view::npos ? open : text.find('>', open + 1);
    if (close == std::string_view::npos) break;  // no '>' ahead: no tag anywhere ahead
    if (close == open + 1) {                      // "<>" holds no tag; the '<' stays
      out.append(text.substr(from, close - from));
      from = close;
      continue;
    }
    out.append(text.substr(from, open - from));
    from = close + 1;
  }
  out.append(text.substr(std::min(from, text.size())));
  return out;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  size_t at = text.find(what);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (; at != std::string::npos; at = text.find(what, copied)) {
    out.append(text, copied, at - copied).append(with);
    copied = at + what.size();
  }
  out.append(text, copied);
  text = std::move(out);
}

int digitValue(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')) return (c | 0x20) - 'a' + 10;
  return -1;
}

// The character a reference's digits name, when it is one we decode.
std::optional<char32_t> referencedCharacter(std::string_view digits, int base) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() > 7) return std::nullopt;  // too long to be in range
  char32_t value = 0;
  for (char c : digits) value = value * static_cast<char32_t>(base) + static_cast<char32_t>(digitValue(c, base));
  if (value < 1 || value > kLastReference) return std::nullopt;
  if (value >= 0xD800 && value <= 0xDFFF) return U'\uFFFD';
  return value;
}

// Decodes every "<prefix><digits>;" whose number is in range; others stay as written.
std::string decodeReferences(const std::string& text, std::string_view prefix, int base) {
  std::string out;
  size_t copied = 0;
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    size_t end = at + prefix.size();
    while (end < text.size() && digitValue(text[end], base) >= 0) ++end;
    if (end == at + prefix.size() || end == text.size() || text[end] != ';') continue;
    auto character = referencedCharacter(std::string_view(text).substr(at + prefix.size(), end - at - prefix.size()), base);
    if (character) {
      out.append(text, copied, at - copied);
      utf8::append_code_point(out, *character);
      copied = end + 1;
    }
    at = end;  // the next reference starts after this one's ';'
  }
  if (copied == 0) return text;
  out.append(text, copied);
  return out;
}

bool isASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string collapseWhiteSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (!isASCIISpace(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    out.push_back(' ');
    while (i < text.size() && isASCIISpace(text[i])) ++i;
  }
  return out;
}

std::string trimSpace(std::string_view text) {
  for (CodePoint c = firstCodePoint(text); c.length > 0 && utf8::is_space(c.value); c = firstCodePoint(text)) {
    text.remove_prefix(c.length);
  }
  for (CodePoint c = lastCodePoint(text); c.length > 0 && utf8::is_space(c.value); c = lastCodePoint(text)) {
    text.remove_suffix(c.length);
  }
  return std::string(text);
}

}  // namespace

std::string stripHTML(std::string_view html) {
  std::string text = removeTags(html);
  for (const auto& [entity, replacement] : kEntities) replaceAll(text, entity, replacement);
  text = decodeReferences(text, "&#", 10);
  text = decodeReferences(text, "&#x", 16);
  return trimSpace(collapseWhiteSpace(text));
}

}  // namespace quenlo::search
