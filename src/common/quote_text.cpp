/*
 * Quotes a text for messages by decoding it one code point at a time. Printable characters are
 * copied, quotes and backslashes get a backslash in front, and the rest goes to append_escaped.
 * Bytes that do not decode are written in hex, so damaged input still gives readable output.
 */
#include "common/quote_text.h"

#include <fmt/format.h>
#include <utf8proc.h>

namespace quenlo {
namespace {

// Letters, marks, numbers, punctuation and symbols, plus the ASCII space; other spaces,
// separators, controls and unassigned code points are escaped.
bool is_printable(char32_t code_point) {
  if (code_point < 0x80) return code_point >= 0x20 && code_point < 0x7f;
  auto category = utf8proc_category(static_cast<utf8proc_int32_t>(code_point));
  // Relies on the library numbering its categories from letters to symbols without a gap. The
  // ideographic space U+3000 is a separator, lies outside that range and is escaped.
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

void append_escaped(std::string& out, char32_t code_point) {
  switch (code_point) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (code_point < 0x20 || code_point == 0x7f) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(code_point));
  } else if (code_point < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(code_point));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(code_point));
  }
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    utf8proc_int32_t code_point = 0;
    auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                   static_cast<utf8proc_ssize_t>(text.size()), &code_point);
    if (length <= 0) {
      // Only bytes from 0x80 up can fail to decode, so this never looks like an escaped control
      // character, which stays below 0x80.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
      continue;
    }
    std::string_view sequence = text.substr(0, static_cast<size_t>(length));
    text.remove_prefix(static_cast<size_t>(length));
    auto rune = static_cast<char32_t>(code_point);
    if (rune == '"' || rune == '\\') {
      out.push_back('\\');
      out.append(sequence);
    } else if (is_printable(rune)) {
      out.append(sequence);
    } else {
      append_escaped(out, rune);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace quenlo
