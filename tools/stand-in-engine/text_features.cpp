/*
 * Splits text into words and character trigrams and turns these into either a vector or a
 * relevance score. Both uses start from words_of and trigram_set, so a change in splitting shifts
 * embeddings and rerank scores together. Embedding hashes each feature into a signed bucket and
 * scales the result to unit length, while reranking compares the sets directly, without hashing.
 * No state is kept between calls.
 */
#include "text_features.h"

#include "utf8.h"

#include <cmath>
#include <cstdint>
#include <set>

namespace stand_in {
namespace {

constexpr float kWordWeight = 1.0f;
constexpr float kNgramWeight = 0.5f;
// Caps what trigrams add to a rerank score at 0.1. With fewer than ten distinct query words, one
// more matched word outweighs any trigram overlap.
constexpr double kNgramShare = 0.1;

// The separator byte keeps kind and text apart, so "w" with "ab" and "wa" with "b" feed different
// bytes. The unsigned cast keeps non-ASCII bytes from hashing differently where char is signed.
uint64_t feature_hash(std::string_view kind, std::string_view text) {
  uint64_t hash = 1469598103934665603ull;
  for (std::string_view part : {kind, std::string_view("\x1f"), text}) {
    for (char c : part) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  return hash;
}

// The top hash bit picks the sign, so features that land in the same bucket can cancel instead of
// always piling up. The vector must hold kEmbeddingSize elements.
void add_feature(std::vector<float>& vector, std::string_view kind, std::string_view text, float weight) {
  const uint64_t hash = feature_hash(kind, text);
  const float sign = (hash >> 63) != 0 ? -1.0f : 1.0f;
  vector[hash % kEmbeddingSize] += sign * weight;
}

// Character trigrams of a word with boundary marks: "#cat#" gives "#ca", "cat", "at#".
std::vector<std::string> trigrams_of(const std::string& word) {
  std::vector<std::string> grams;
  const std::string marked = "#" + word + "#";
  // Holds the byte offset of each character plus the end, so cuts never split a multi-byte
  // character. A one-letter word still yields one gram, "#a#".
  std::vector<size_t> starts;
  for (size_t at = 0; at < marked.size(); at += utf8_length(marked, at)) starts.push_back(at);
  starts.push_back(marked.size());
  for (size_t i = 0; i + 3 < starts.size(); ++i) grams.push_back(marked.substr(starts[i], starts[i + 3] - starts[i]));
  return grams;
}

std::set<std::string> trigram_set(const std::vector<std::string>& words) {
  std::set<std::string> grams;
  for (const auto& word : words) {
    for (auto& gram : trigrams_of(word)) grams.insert(std::move(gram));
  }
  return grams;
}

}  // namespace

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (size_t at = 0; at < text.size();) {
    const size_t length = utf8_length(text, at);
    const char32_t c = utf8_code_point(text, at);
    if (is_standalone_symbol(c) || !is_word_char(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has unspecified content, so it must be cleared before the next word is
      // collected.
      current.clear();
      if (is_cjk(c)) words.emplace_back(text.substr(at, length));
    } else {
      // Single bytes are lower-cased; multi-byte characters are copied unchanged, since tolower on
      // their separate bytes could corrupt them.
      if (length == 1) {
        current += static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
      } else {
        current += text.substr(at, length);
      }
    }
    at += length;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::vector<float> embed_text(std::string_view text) {
  std::vector<float> vector(kEmbeddingSize, 0.0f);
  const auto words = words_of(text);
  for (const auto& word : words) add_feature(vector, "w", word, kWordWeight);
  // Repeated words add weight each time, but a trigram counts once per text because it comes from
  // a set.
  for (const auto& gram : trigram_set(words)) add_feature(vector, "g", gram, kNgramWeight);
  double norm = 0;
  for (float value : vector) norm += static_cast<double>(value) * value;
  // A text without words leaves the vector all zero, and it is returned that way rather than
  // divided by zero.
  if (norm > 0) {
    const auto scale = static_cast<float>(1.0 / std::sqrt(norm));
    for (float& value : vector) value *= scale;
  }
  return vector;
}

// Query "red cat" against document "cat" finds 1 of 2 words, and 3 shared trigrams out of 6 in the
// union, giving 0.5 + 0.1 * 0.5 = 0.55.
double rerank_score(std::string_view query, std::string_view document) {
  const auto query_words = words_of(query);
  const auto document_words = words_of(document);
  const std::set<std::string> wanted(query_words.begin(), query_words.end());
  const std::set<std::string> present(document_words.begin(), document_words.end());
  if (wanted.empty()) return 0;
  size_t found = 0;
  for (const auto& word : wanted) found += present.count(word);
  const auto query_grams = trigram_set(query_words);
  const auto document_grams = trigram_set(document_words);
  size_t shared = 0;
  for (const auto& gram : query_grams) shared += document_grams.count(gram);
  const size_t all = query_grams.size() + document_grams.size() - shared;
  const double gram_overlap = all == 0 ? 0 : static_cast<double>(shared) / static_cast<double>(all);
  return static_cast<double>(found) / static_cast<double>(wanted.size()) + kNgramShare * gram_overlap;
}

}  // namespace stand_in
