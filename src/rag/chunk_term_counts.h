// The distinct terms of the one chunk being indexed, with how often each occurs, in order of
// first occurrence. Found through a small open-addressing table that stays in the cache and
// is emptied in O(1) by stamping its slots with the chunk's number, so the keyword index keeps
// nothing per term between chunks.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace quenlo::rag {

class ChunkTermCounts {
 public:
  // Starts the next chunk.
  void Clear() {
    terms_.clear();
    if (++stamp_ == 0) {  // the stamps went round: forget every slot for real
      slots_.assign(slots_.size(), Slot{});
      stamp_ = 1;
    }
  }

  void Count(uint32_t term) {
    if (2 * (terms_.size() + 1) > slots_.size()) Grow();
    const size_t mask = slots_.size() - 1;
    for (size_t at = Hash(term) & mask;; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (slot.stamp != stamp_) {
        slot = {term, static_cast<uint32_t>(terms_.size()), stamp_};
        terms_.emplace_back(term, 1);
        return;
      }
      if (slot.term == term) {
        ++terms_[slot.place].second;
        return;
      }
    }
  }

  // (term, count) pairs of the chunk.
  const std::vector<std::pair<uint32_t, uint32_t>>& Terms() const { return terms_; }

 private:
  struct Slot {
    uint32_t term = 0;
    uint32_t place = 0;  // index into terms_
    uint32_t stamp = 0;  // the chunk that filled it; other stamps mean empty
  };

  static size_t Hash(uint32_t term) { return static_cast<uint32_t>(term * 0x9E3779B1u) >> 7; }

  void Grow() {
    slots_.assign(slots_.empty() ? 1024 : 2 * slots_.size(), Slot{});
    const size_t mask = slots_.size() - 1;
    for (uint32_t place = 0; place < terms_.size(); ++place) {
      size_t at = Hash(terms_[place].first) & mask;
      while (slots_[at].stamp == stamp_) at = (at + 1) & mask;
      slots_[at] = {terms_[place].first, place, stamp_};
    }
  }

  std::vector<std::pair<uint32_t, uint32_t>> terms_;
  std::vector<Slot> slots_;  // a power of two long, at most half full
  uint32_t stamp_ = 1;
};

}  // namespace quenlo::rag
