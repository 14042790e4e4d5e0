/*
 * Keeps the best entries by using RanksAbove as the heap's "less than", which puts the
 * lowest-ranked entry at the front. Offer compares newcomers with that one alone.
 */
#include "rag/top_k.h"

#include <algorithm>
#include <cmath>

namespace quenlo::rag {
bool RanksAbove(const ScoredPos& a, const ScoredPos& b) {
  return a.score > b.score || (a.score == b.score && a.pos < b.pos);
}

void TopK::Offer(size_t pos, double score) {
  if (std::isnan(score)) return;
  ScoredPos entry{pos, score};
  if (heap_.size() < k_) {
    heap_.push_back(entry);
    std::push_heap(heap_.begin(), heap_.end(), RanksAbove);
    return;
  }
  if (!RanksAbove(entry, heap_.front())) return;
  std::pop_heap(heap_.begin(), heap_.end(), RanksAbove);
  heap_.back() = entry;
  std::push_heap(heap_.begin(), heap_.end(), RanksAbove);
}

// Empty until k entries are held, since until then any score except NaN gets in.
std::optional<double> TopK::Cutoff() const {
  if (heap_.size() < k_) return std::nullopt;
  return heap_.front().score;
}

std::vector<ScoredPos> TopK::Sorted() && {
  // Sorting by RanksAbove puts the best entry first.
  std::sort_heap(heap_.begin(), heap_.end(), RanksAbove);
  return std::move(heap_);
}

}  // namespace quenlo::rag
