/*
 * Cuts text into tokens in one pass from left to right. At each position a special token is tried
 * first; otherwise piece_end finds where the ordinary piece stops and piece_id hashes its bytes.
 * Every step consumes at least one byte, so the loop ends, and the pieces joined in order give
 * back the input.
 */
#include "tokenizer.h"

#include "utf8.h"

#include <array>
#include <cstdint>

namespace stand_in {
namespace {

struct SpecialToken {
  std::string_view text;
  int id;
};

constexpr std::array kSpecialTokens = {
    SpecialToken{"<|endoftext|>", 50256}, SpecialToken{"<|im_start|>", 50257},
    SpecialToken{"<|im_end|>", 50258},    SpecialToken{"<think>", 50259},
    SpecialToken{"</think>", 50260},      SpecialToken{"<tool_call>", 50261},
    SpecialToken{"</tool_call>", 50262},
};

constexpr size_t kMaxWordChars = 8;
// Ordinary ids stay in 0 to 49999, below the special ids, so the two kinds cannot clash. Two
// different ordinary pieces may still share an id.
constexpr int kOrdinaryVocabulary = 50000;

int piece_id(std::string_view piece) {
  uint32_t hash = 2166136261u;
  for (char c : piece) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return static_cast<int>(hash % kOrdinaryVocabulary);
}

const SpecialToken* special_at(std::string_view text, size_t at) {
  for (const auto& special : kSpecialTokens) {
    if (text.substr(at).starts_with(special.text)) return &special;
  }
  return nullptr;
}

// End of the ordinary piece that starts at `at` (a leading blank joins the word after it).
size_t piece_end(std::string_view text, size_t at) {
  size_t end = at;
  // In two blanks before a word, the first stands alone and the second joins the word. A blank
  // before a special token stays separate so that the token is still recognised.
  const bool blank_joins = text[end] == ' ' && end + 1 < text.size() && text[end + 1] != ' ' &&
                          text[end + 1] != '\n' && special_at(text, end + 1) == nullptr;
  if (blank_joins) ++end;
  const char32_t first = utf8_code_point(text, end);
  const size_t first_end = end + utf8_length(text, end);
  if (first >= '0' && first <= '9') {
    // Counted from after any joined blank, so "12345" becomes "123" and "45".
    size_t digits = first_end;
    while (digits < text.size() && digits - end < 3 && text[digits] >= '0' && text[digits] <= '9') ++digits;
    return digits;
  }
  if (!is_word_char(first)) return first_end;
  size_t chars = 1;
  end = first_end;
  // The limit counts characters, not bytes or the joined blank: "tokenizer" gives "tokenize" and
  // "r". A digit also ends the piece.
  while (end < text.size() && chars < kMaxWordChars) {
    const char32_t c = utf8_code_point(text, end);
    if (!is_word_char(c) || (c >= '0' && c <= '9')) break;
    end += utf8_length(text, end);
    ++chars;
  }
  return end;
}

}  // namespace

std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  size_t at = 0;
  while (at < text.size()) {
    if (const SpecialToken* special = special_at(text, at)) {
      tokens.push_back({special->id, std::string(special->text)});
      at += special->text.size();
      continue;
    }
    const size_t end = piece_end(text, at);
    std::string piece(text.substr(at, end - at));
    // Braced initialisers are evaluated left to right, so the id is hashed before piece is moved
    // from.
    tokens.push_back({piece_id(piece), std::move(piece)});
    at = end;
  }
  return tokens;
}

}  // namespace stand_in
