// The keyword tokenizer: Han characters one by one and in neighbouring pairs, runs of other
// letters and digits as words, lower-cased.
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <utility>

#include "common/utf8.h"
#include "rag/bm25.h"

namespace quenlo::rag {
namespace {

// The Han script (Unicode 15.1 Scripts.txt), sorted.
constexpr std::array<std::pair<char32_t, char32_t>, 22> kHanRanges{{
    {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x3005, 0x3005},
    {0x3007, 0x3007},   {0x3021, 0x3029},   {0x3038, 0x303B},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xF900, 0xFA6D},   {0xFA70, 0xFAD9},   {0x16FE2, 0x16FE3},
    {0x16FF0, 0x16FF1}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B739}, {0x2B740, 0x2B81D},
    {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2EBF0, 0x2EE5D}, {0x2F800, 0x2FA1D},
    {0x30000, 0x3134A}, {0x31350, 0x323AF},
}};

bool IsHan(int32_t cp) {
  if (cp < 0x2E80) return false;
  auto range = std::upper_bound(kHanRanges.begin(), kHanRanges.end(), static_cast<char32_t>(cp),
                                [](char32_t c, const auto& r) { return c < r.first; });
  return range != kHanRanges.begin() && static_cast<char32_t>(cp) <= std::prev(range)->second;
}

bool IsLetterOrDigit(int32_t cp) {
  if (cp < 0x80) {  // also the -1 of a bad byte
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

struct CodePoint {
  int32_t value;  // -1 for a byte that starts no valid sequence: it separates like punctuation
  size_t length;
};

CodePoint DecodeAt(std::string_view text, size_t at) {
  if (at >= text.size()) return {-1, 0};
  if (auto byte = static_cast<unsigned char>(text[at]); byte < 0x80) return {byte, 1};
  utf8proc_int32_t cp = -1;
  auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                 static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
  if (length <= 0) return {-1, 1};
  return {cp, static_cast<size_t>(length)};
}

}  // namespace

void ForEachToken(std::string_view text, const std::function<void(std::string_view)>& visit) {
  std::string lower = utf8::to_lower(text);
  std::string_view rest(lower);
  size_t word_start = 0, word_end = 0;  // the word being read: rest[word_start, word_end)
  auto emit_word = [&] {
    if (word_end > word_start) visit(rest.substr(word_start, word_end - word_start));
  };
  for (size_t at = 0; at < rest.size();) {
    CodePoint cp = DecodeAt(rest, at);
    if (IsHan(cp.value)) {
      emit_word();
      visit(rest.substr(at, cp.length));
      CodePoint next = DecodeAt(rest, at + cp.length);
      if (IsHan(next.value)) visit(rest.substr(at, cp.length + next.length));
    } else if (IsLetterOrDigit(cp.value)) {
      at += cp.length;
      word_end = at;  // the word grows by this character
      continue;
    } else {
      emit_word();
    }
    at += cp.length;
    word_start = word_end = at;  // the next word starts after this character
  }
  emit_word();
}

std::vector<std::string> Tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  ForEachToken(text, [&](std::string_view token) { tokens.emplace_back(token); });
  return tokens;
}

}  // namespace quenlo::rag
