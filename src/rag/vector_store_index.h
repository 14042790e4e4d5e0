// The in-memory vectors of one collection and the exact cosine top-k over them. Vectors sit
// in one contiguous array with their norms precomputed, so a search is one streaming pass.
// Insertion is exclusive, searches are shared.
#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::rag {

struct ScoredPos {
  size_t pos;
  double score;
};

// The k best of `scores` (k ≥ 1), highest first; among equal scores the earlier position
// ranks first, so at the cut-off an earlier entry wins.
class TopK {
 public:
  explicit TopK(size_t k) : k_(k) { heap_.reserve(k); }
  void Offer(size_t pos, double score);
  std::vector<ScoredPos> Sorted() &&;

 private:
  size_t k_;
  std::vector<ScoredPos> heap_;  // min-heap: the entry that would be dropped first on top
};

class MemIndex {
 public:
  explicit MemIndex(int32_t dim) : dim_(dim) {}

  // Appends one entry. The first entry of an index without a dimension fixes it; the caller
  // has checked the length.
  void Insert(std::string id, std::span<const double> vector);
  // Drops every entry whose ID `doomed` picks, keeping the order of the rest; gives how many.
  size_t RemoveIf(const std::function<bool(const std::string& id)>& doomed);
  // Gives the entries of `ids` new vectors of the index's dimension in place, all under one
  // lock, so a search sees either every old vector or every new one; an ID without an entry is
  // appended.
  void Overwrite(std::span<const std::string> ids, std::span<const std::vector<double>> vectors);

  // score = q·v / (|v| |q| + 1e-12) over every entry that `skip` (when given) does not pick;
  // the k best (10 when k < 1), highest first, with their IDs. A query of norm 0 finds nothing.
  struct Hit {
    std::string id;
    double score;
  };
  using Skip = std::function<bool(const std::string& id)>;
  std::vector<Hit> Search(std::span<const double> query, int k, const Skip& skip = {}) const;

  size_t Size() const;
  int32_t Dim() const;

 private:
  void AppendHeld(std::string id, std::span<const double> vector);

  mutable std::shared_mutex mutex_;
  int32_t dim_;                   // guarded by mutex_
  std::vector<double> data_;      // size() × dim_, guarded by mutex_
  std::vector<double> norms_;     // guarded by mutex_
  std::vector<std::string> ids_;  // guarded by mutex_
};

// The dot product of two equally long vectors, in the order-independent form the search uses.
double Dot(const double* a, const double* b, size_t n);

}  // namespace quenlo::rag
