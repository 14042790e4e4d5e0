/*
 * Scores each projector name by how many words of the model's stem it contains, ignoring case, and
 * picks the highest.
 */
#include "models/projector_match.h"

#include <algorithm>

namespace quenlo::models {
namespace {

// The words of a model's stem that a projector's name may share with it.
std::vector<std::string> keywords_of(const std::string& stem) {
  std::vector<std::string> words;
  std::string word;
  // The added '-' flushes the last word: "Qwen2-VL-7B" gives "qwen2", "vl" and "7b".
  for (char c : stem + '-') {
    if (c != '-' && c != '_' && c != ' ') {
      word += c;
      continue;
    }
    // Single-character words are dropped, as they would match almost any name.
    if (word.size() > 1) words.push_back(ascii_lower(word));
    word.clear();
  }
  return words;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  // Taking unsigned char keeps bytes above 0x7F from reaching tolower as negative values.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

std::optional<std::string> pick_projector(const std::vector<std::string>& candidates, const std::string& stem) {
  if (candidates.empty()) return std::nullopt;
  if (candidates.size() == 1) return candidates.front();
  const auto keywords = keywords_of(stem);
  std::optional<std::string> best;
  size_t best_score = 0;
  for (const auto& candidate : candidates) {
    const std::string lower = ascii_lower(candidate);
    // Words match anywhere in the name, so "vl" also counts inside "mmproj-qwen2vl".
    const size_t score = std::ranges::count_if(keywords, [&](const std::string& k) {
      return lower.find(k) != std::string::npos;
    });
    if (score > best_score) {
      best = candidate;
      best_score = score;
    }
  }
  return best;
}

}  // namespace quenlo::models
