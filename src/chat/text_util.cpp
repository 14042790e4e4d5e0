/*
 * Walks UTF-8 text code point by code point and cuts or tests it without copying the bytes. The
 * private walker takes each step from codePointAt, and a visitor that returns false ends the walk
 * early. The returned views point into the caller's text, so they must not outlive it.
 */
#include "chat/text_util.h"

#include "common/utf8.h"

namespace quenlo::chat {
namespace {

// Expects the bytes of one well-formed sequence, at least one byte. The shift keeps the lead
// byte's payload bits: for E4 B8 AD the mask is 0x0F, giving 4, then 0x138, then 0x4E2D.
char32_t decode(std::string_view bytes) {
  auto lead = static_cast<unsigned char>(bytes[0]);
  if (bytes.size() == 1) return lead;
  char32_t cp = lead & (0x7F >> bytes.size());
  for (size_t i = 1; i < bytes.size(); ++i) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
  return cp;
}

template <typename Visit>
void forEachCodePoint(std::string_view text, Visit&& visit) {
  for (size_t offset = 0; offset < text.size();) {
    const CodePoint cp = codePointAt(text, offset);
    if (!visit(cp)) return;
    offset += cp.size;
  }
}

}  // namespace

CodePoint codePointAt(std::string_view text, size_t offset) {
  const size_t size = utf8::valid_sequence_length(text.substr(offset));
  if (size == 0) return {U'\uFFFD', offset, 1};
  return {decode(text.substr(offset, size)), offset, size};
}

bool isChineseCodePoint(char32_t value) {
  return (value >= 0x4E00 && value <= 0x9FFF) || (value >= 0x3400 && value <= 0x4DBF);
}


std::vector<CodePoint> codePoints(std::string_view text) {
  std::vector<CodePoint> out;
  out.reserve(text.size());
  forEachCodePoint(text, [&](CodePoint cp) {
    out.push_back(cp);
    return true;
  });
  return out;
}

std::string_view trimSpace(std::string_view text) {
  auto points = codePoints(text);
  size_t first = 0;
  while (first < points.size() && utf8::is_space(points[first].value)) ++first;
  size_t last = points.size();
  while (last > first && utf8::is_space(points[last - 1].value)) --last;
  // Must come before the offsets are read: for an empty text, last - 1 would wrap around.
  if (first == last) return {};
  size_t begin = points[first].offset;
  size_t end = points[last - 1].offset + points[last - 1].size;
  return text.substr(begin, end - begin);
}

std::string_view firstCodePoints(std::string_view text, size_t count) {
  size_t end = 0;
  size_t seen = 0;
  forEachCodePoint(text, [&](CodePoint cp) {
    // Tested before the cut moves, so a count of 0 gives an empty view; "a中b" with count 2 is cut
    // at byte 4.
    if (seen == count) return false;
    ++seen;
    end = cp.offset + cp.size;
    return true;
  });
  return text.substr(0, end);
}

bool hasChineseCharacter(std::string_view text) {
  bool found = false;
  forEachCodePoint(text, [&](CodePoint cp) {
    found = isChineseCodePoint(cp.value);
    return !found;
  });
  return found;
}

}  // namespace quenlo::chat
