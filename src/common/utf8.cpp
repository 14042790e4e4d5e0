#include "common/utf8.h"

#include <cstdint>
#include <cstring>

#include <utf8proc.h>

namespace quenlo::utf8 {

namespace {

// The ASCII bytes at the front: most of most texts, and walked without decoding.
size_t ascii_prefix(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && static_cast<unsigned char>(text[n]) < 0x80) ++n;
  return n;
}

constexpr uint64_t kHighBits = 0x8080808080808080;

bool is_ascii_word(uint64_t word) { return (word & kHighBits) == 0; }

// Eight ASCII bytes with A-Z lowered. Every byte is below 0x80, so the additions below carry
// into no neighbour: a byte's high bit says whether it reached 'A' and whether it passed 'Z'.
uint64_t ascii_word_lowered(uint64_t word) {
  const uint64_t from_a = word + 0x3f3f3f3f3f3f3f3f;     // 'A' + 0x3f == 0x80
  const uint64_t past_z = word + 0x2525252525252525;     // 'Z' + 1 + 0x25 == 0x80
  const uint64_t upper = from_a & ~past_z & kHighBits;
  return word | (upper >> 2);                            // 0x80 >> 2 == 'a' - 'A'
}

}  // namespace

size_t valid_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  if (static_cast<unsigned char>(text[0]) < 0x80) return 1;
  utf8proc_int32_t code_point = 0;
  auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                 static_cast<utf8proc_ssize_t>(text.size()), &code_point);
  return length > 0 && code_point >= 0 ? static_cast<size_t>(length) : 0;
}

bool is_valid(std::string_view text) {
  while (!text.empty()) {
    text.remove_prefix(ascii_prefix(text));
    if (text.empty()) break;
    size_t length = valid_sequence_length(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string replace_invalid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t length = valid_sequence_length(text);
    if (length == 0) {
      out += kReplacement;
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return out;
}

void append_code_point(std::string& out, char32_t code_point) {
  utf8proc_uint8_t buffer[4];
  auto length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(code_point), buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // ASCII needs no table look-up; most text of a search is ASCII or has long ASCII runs,
    // which are lowered eight bytes at a time.
    if (text.size() >= 8) {
      uint64_t word;
      std::memcpy(&word, text.data(), 8);
      if (is_ascii_word(word)) {
        word = ascii_word_lowered(word);
        out.append(reinterpret_cast<const char*>(&word), 8);
        text.remove_prefix(8);
        continue;
      }
    }
    auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      text.remove_prefix(1);
      continue;
    }
    size_t length = valid_sequence_length(text);
    if (length == 0) {
      out.push_back(text.front());
      text.remove_prefix(1);
      continue;
    }
    utf8proc_int32_t code_point = 0;
    utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                     static_cast<utf8proc_ssize_t>(length), &code_point);
    append_code_point(out, static_cast<char32_t>(utf8proc_tolower(code_point)));
    text.remove_prefix(length);
  }
  return out;
}

bool is_space(char32_t code_point) {
  switch (code_point) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case U'\u0085': case U'\u00A0': case U'\u1680': case U'\u2028': case U'\u2029':
    case U'\u202F': case U'\u205F': case U'\u3000':
      return true;
    default:
      return code_point >= U'\u2000' && code_point <= U'\u200A';
  }
}

size_t count_code_points(std::string_view text) {
  size_t count = 0;
  while (!text.empty()) {
    const size_t ascii = ascii_prefix(text);
    count += ascii;
    text.remove_prefix(ascii);
    if (text.empty()) break;
    size_t length = valid_sequence_length(text);
    text.remove_prefix(length == 0 ? 1 : length);
    ++count;
  }
  return count;
}

}  // namespace quenlo::utf8
