// A deterministic stand-in tokenizer: special tokens such as <|im_start|> are one token, words
// (with their leading blank) are one token per eight characters, every CJK character, digit group,
// punctuation mark and line break is a token. Ids are stable hashes, so equal pieces get equal ids.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace stand_in {

struct Token {
  int id = 0;
  std::string piece;
};

std::vector<Token> tokenize(std::string_view text);

inline long long count_tokens(std::string_view text) { return static_cast<long long>(tokenize(text).size()); }

}  // namespace stand_in
