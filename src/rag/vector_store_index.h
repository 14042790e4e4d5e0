// The in-memory vectors of one collection and the cosine top-k over them. Vectors sit in one
// contiguous array of 32-bit floats with their norms precomputed, so a search is one streaming
// pass over half the bytes of the stored doubles. A float score is within kFloatScoreError of
// the score of the stored vector; callers that need the exact scores ask for the near misses
// too and score those few again from the stored vectors. Insertion is exclusive, searches are
// shared.
#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rag/top_k.h"

namespace quenlo::rag {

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

  // score = q·v / (|v| |q| + 1e-12) over every entry that `skip` (when given) does not pick,
  // v as held in floats; the k best (10 when k < 1), highest first, with their IDs and places.
  // With `near_misses`, also every other entry that could be among the k best by the exact
  // score. A query of norm 0 finds nothing.
  struct Hit {
    std::string id;
    double score;
    size_t pos;  // place in the index: among equal scores the earlier entry ranks first
  };
  using Skip = std::function<bool(const std::string& id)>;
  std::vector<Hit> Search(std::span<const double> query, int k, const Skip& skip = {},
                          bool near_misses = false) const;

  size_t Size() const;
  int32_t Dim() const;

 private:
  void AppendHeld(std::string id, std::span<const double> vector);

  mutable std::shared_mutex mutex_;
  int32_t dim_;                   // guarded by mutex_
  std::vector<float> data_;       // size() × dim_, guarded by mutex_
  std::vector<double> norms_;     // guarded by mutex_
  std::vector<std::string> ids_;  // guarded by mutex_
};

// How far a score from the float copy may be from the same vector's exact score: the rounding
// of each element to a float moves q·v by at most 2⁻²⁴ |q| |v|, and |v| as much again.
inline constexpr double kFloatScoreError = 1e-6;

// The dot product of two equally long vectors, in the order-independent form the search uses.
double Dot(const double* a, const double* b, size_t n);
// The same of a query against a vector held in floats, summed in doubles.
double Dot(const double* a, const float* b, size_t n);

// The cosine score of the search, from the stored vector itself.
double ExactScore(std::span<const double> query, std::span<const double> vector);

}  // namespace quenlo::rag
