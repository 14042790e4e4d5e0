// Small text helpers of the chat engine: white-space trimming as the page and the stored texts
// expect it (Unicode white space, not only ASCII), code-point walking, and the CJK test that
// decides the language of a text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quenlo::chat {

// Removes Unicode white space (ASCII blanks, NEL, NBSP, the U+2000 blanks, U+3000 …) from both
// ends.
std::string_view trimSpace(std::string_view text);

// The code points of a text; a byte that starts no well-formed sequence counts as one code
// point of its own (U+FFFD), so offsets always add up to the text's length.
struct CodePoint {
  char32_t value;
  size_t offset;  // byte offset in the text
  size_t size;    // bytes
};
std::vector<CodePoint> codePoints(std::string_view text);
// The code point starting at byte `offset`; a byte that starts no well-formed sequence is one
// U+FFFD of size 1.
CodePoint codePointAt(std::string_view text, size_t offset);

// The first `count` code points of a text (all of it when shorter).
std::string_view firstCodePoints(std::string_view text, size_t count);

// A character in U+4E00–U+9FFF or U+3400–U+4DBF.
bool isChineseCodePoint(char32_t value);
bool hasChineseCharacter(std::string_view text);

}  // namespace quenlo::chat
