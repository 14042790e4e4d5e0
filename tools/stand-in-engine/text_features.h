// Deterministic text vectors that mean something: a text is hashed into word and character
// n-gram features and normalised, so texts sharing words (or parts of words) lie close together,
// and reranking scores a document by the share of the query's words it contains.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace stand_in {

inline constexpr size_t kEmbeddingSize = 384;

// Lower-cased words; every CJK character is a word of its own.
std::vector<std::string> words_of(std::string_view text);

std::vector<float> embed_text(std::string_view text);

double rerank_score(std::string_view query, std::string_view document);

}  // namespace stand_in
