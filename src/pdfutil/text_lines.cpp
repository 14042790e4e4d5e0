/*
 * Decodes UTF-8 from either end of a view, so that white space of several bytes can be trimmed as
 * one character. Trimming only narrows a view into the caller's bytes; the line tidy-up trims each
 * line that way and copies what is left into a new string. Substring replacement stands apart and
 * compares plain bytes.
 */
#include "pdfutil/text_lines.h"

#include <optional>

#include "common/utf8.h"

namespace quenlo::pdfutil {
namespace {

struct Decoded {
  char32_t code_point;
  size_t length;
};

std::optional<Decoded> decode_front(std::string_view text) {
  const size_t length = utf8::valid_sequence_length(text);
  if (length == 0) return std::nullopt;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  char32_t cp = length == 1 ? byte(0) : length == 2 ? byte(0) & 0x1F : length == 3 ? byte(0) & 0x0F : byte(0) & 0x07;
  for (size_t i = 1; i < length; ++i) cp = (cp << 6) | (byte(i) & 0x3F);
  return Decoded{cp, length};
}

// Tries suffixes of one to four bytes and takes the one that a single sequence fills exactly. For
// a text ending in E3 80 80, lengths 1 and 2 start on a continuation byte and fail, and length 3
// gives U+3000. Without the length check, "A" before a stray 80 would pass as the last character.
std::optional<Decoded> decode_back(std::string_view text) {
  for (size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    auto decoded = decode_front(text.substr(text.size() - length));
    if (decoded && decoded->length == length) return decoded;
  }
  return std::nullopt;
}

}  // namespace

bool is_white_space(char32_t cp) {
  switch (cp) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_space(std::string_view text) {
  while (!text.empty()) {
    auto front = decode_front(text);
    if (!front || !is_white_space(front->code_point)) break;
    text.remove_prefix(front->length);
  }
  while (!text.empty()) {
    auto back = decode_back(text);
    if (!back || !is_white_space(back->code_point)) break;
    text.remove_suffix(back->length);
  }
  return text;
}

std::string tidy_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (true) {
    const size_t end = text.find('\n');
    // On the last line `end` is npos, so substr takes all that remains. A CR before the LF goes
    // with the trimming.
    std::string_view line = trim_space(text.substr(0, end));
    if (!line.empty()) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  size_t found = text.find(from);
  if (found == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (; found != std::string::npos; found = text.find(from, done)) {
    out.append(text, done, found - done);
    out += to;
    // The search resumes behind the match in the source, so inserted text is not searched again:
    // "aaa" with "aa" to "b" gives "ba". An empty `from` would never advance.
    done = found + from.size();
  }
  out.append(text, done);
  text = std::move(out);
}

}  // namespace quenlo::pdfutil
