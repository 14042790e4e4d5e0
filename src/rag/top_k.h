// The k best of a stream of scored positions, kept in a small heap while the stream goes by.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace quenlo::rag {

struct ScoredPos {
  size_t pos;
  double score;
};

// Whether a ranks above b: a higher score, or the same score and an earlier position.
bool RanksAbove(const ScoredPos& a, const ScoredPos& b);

// The k best (k ≥ 1), highest first; among equal scores the earlier position ranks first, so
// at the cut-off an earlier entry wins. NaN scores are ignored.
class TopK {
 public:
  explicit TopK(size_t k) : k_(k) { heap_.reserve(k); }
  void Offer(size_t pos, double score);
  // Once k entries are held, the score a later position must exceed to get in.
  std::optional<double> Cutoff() const;
  std::vector<ScoredPos> Sorted() &&;

 private:
  size_t k_;
  std::vector<ScoredPos> heap_;  // min-heap: the entry that would be dropped first on top
};

}  // namespace quenlo::rag
