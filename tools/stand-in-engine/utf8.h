// Small UTF-8 helpers: walking a text by code points and telling CJK characters apart, which the
// tokenizer and the text features treat as words of their own.
#pragma once

#include <cstdint>
#include <string_view>

namespace stand_in {

// Length in bytes of the character starting at text[at] (1 for a stray byte).
inline size_t utf8_length(std::string_view text, size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  return at + length <= text.size() ? length : 1;
}

inline char32_t utf8_code_point(std::string_view text, size_t at) {
  const size_t length = utf8_length(text, at);
  const auto byte = static_cast<unsigned char>(text[at]);
  if (length == 1) return byte;
  char32_t value = byte & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return value;
}

inline bool is_cjk(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x2FFFF);
}

// Emoji and other symbols outside the basic plane count as single characters too.
inline bool is_standalone_symbol(char32_t c) { return is_cjk(c) || c >= 0x1F000; }

inline bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return !is_standalone_symbol(c) && !(c >= 0x2000 && c <= 0x206F) && !(c >= 0x3000 && c <= 0x303F);
}

// Cuts a text to at most max_bytes without splitting a character.
inline std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
  size_t end = 0;
  while (end < text.size()) {
    const size_t next = end + utf8_length(text, end);
    if (next > max_bytes) break;
    end = next;
  }
  return text.substr(0, end);
}

}  // namespace stand_in
