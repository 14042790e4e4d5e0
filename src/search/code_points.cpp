/*
 * Decodes one code point at either end of a text and has no error result: a malformed byte reads
 * as U+FFFD with length 1, so a caller that strips `length` bytes per step moves on until length
 * 0.
 */
#include "search/code_points.h"

#include <utf8proc.h>

#include "common/utf8.h"

namespace quenlo::search {

CodePoint firstCodePoint(std::string_view text) {
  if (text.empty()) return {};
  size_t length = utf8::valid_sequence_length(text);
  if (length == 0) return {U'\uFFFD', 1};
  utf8proc_int32_t value = 0;
  utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(length), &value);
  return {static_cast<char32_t>(value), length};
}

CodePoint lastCodePoint(std::string_view text) {
  if (text.empty()) return {};
  // A sequence is at most 4 bytes: step back over at most 3 continuation bytes.
  size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  CodePoint last = firstCodePoint(text.substr(start));
  // The sequence must end where the text ends: in "a\x80" the step back reaches 'a', whose length
  // 1 leaves the stray byte over, so U+FFFD is returned.
  if (start + last.length != text.size()) return {U'\uFFFD', 1};
  return last;
}


}  // namespace quenlo::search
