// The in-memory vectors of one collection, and the candidates for the cosine top-k over them.
// Each vector is held as one byte per element (8-bit codes with a scale of its own): an eighth
// of the stored doubles, so a search is one short streaming pass and a large collection keeps
// little memory. The codes only pick candidates: each entry's approximate score comes with a
// bound on its distance to the exact score (ExactScore of the stored vector), every entry that
// could be among the exact k best is a candidate, and the caller scores those few again from
// the stored vectors, so results and scores equal a full scan of the doubles.
//
// The codes. A vector v of n elements, largest magnitude m, is held as c = round(v/s) with
// s = m/127; the query q as 16-bit codes d = round(q/t) with t = max|q|/D and
// D = min(32767, ⌊(2³¹−1)/(127 n)⌋), so no sum of products c_i·d_i can leave 32 bits and the
// integer c·d is exact. ṽ = s·c and q̃ = t·d are what the codes stand for.
//
// The bound. With E = ‖v − ṽ‖ and Q = ‖q − q̃‖ (Euclidean norms, computed when encoding),
//   q·v − q̃·ṽ = q·(v − ṽ) + (q − q̃)·ṽ,  so  |q·v − q̃·ṽ| ≤ ‖q‖ E + Q (‖v‖ + E)
// by Cauchy–Schwarz and ‖ṽ‖ ≤ ‖v‖ + E. Both scores divide by the same ‖v‖ ‖q‖ + 1e-12, at
// least ‖v‖ ‖q‖, so with r = E/‖v‖ (held per entry) and ρ = Q/‖q‖ (per query)
//   |approximate score − exact score| ≤ r + ρ (1 + r).
// Rounding in doubles (the exact score's own sum of n products, the norms, E and Q themselves,
// the scalings) moves the two sides apart by at most about (n + 2√n + 4)·2⁻⁵³ beyond that, for
// scores of at most about 1; the bound held is (r + ρ (1 + r))(1 + κ) + κ with
// κ = (n + 16)·2⁻⁵⁰, several times as much. The rounding argument needs every product to stay
// clear of underflow and overflow, so a vector or query whose largest magnitude lies outside
// [2⁻⁴⁵⁰, 2⁴⁵⁰], or that is not finite, has no bound, nor has a query too long for D ≥ 1; a
// zero vector is exact (codes 0, score 0). On 768 unit-normal elements r ≈ 0.008 and ρ ≈ 4e-5;
// the bound from each element's error alone, (s/2)·‖q‖₁, would be some 40% wider there.
//
// The candidates. k entries score at least their approximate score minus their bound, so the
// k-th best exact score is at least the k-th best of those lower ends; an entry whose upper end
// (approximate score plus bound) falls short of it cannot be among the k best. Every other
// entry, and every entry without a bound, is a candidate.
//
// Thread safety: every member may be called from any thread. Changes (Insert, RemoveIf,
// Overwrite) hold `mutex_` exclusively, reads (Candidates, Size, Dim) share it.
//
// Memory: the codes, the figures of each entry and the IDs sit in a few contiguous buffers
// whose large blocks are mappings of their own, so a dropped index, and each block left behind
// as a buffer grows, goes back to the system at once. The heap would keep them: glibc raises
// its threshold for mappings as large blocks are freed (up to 32 MiB) and its threshold for
// giving memory back with it, so the blocks of an index built after another stay resident.
#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::rag {

// The memory of the index's buffers: blocks of kMappedBytes or more are mappings of their own.
void* AllocateBuffer(size_t bytes);
void FreeBuffer(void* block, size_t bytes);
inline constexpr size_t kMappedBytes = size_t{256} << 10;

template <typename T>
struct BufferAllocator {
  using value_type = T;
  BufferAllocator() = default;
  template <typename U>
  BufferAllocator(const BufferAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(AllocateBuffer(n * sizeof(T))); }
  void deallocate(T* block, size_t n) { FreeBuffer(block, n * sizeof(T)); }
  bool operator==(const BufferAllocator&) const = default;
};
template <typename T>
using Buffer = std::vector<T, BufferAllocator<T>>;

class MemIndex {
 public:
  explicit MemIndex(int32_t dim) : dim_(dim) {}

  // Appends one entry. The first entry of an index without a dimension fixes it; the caller
  // has checked the length.
  void Insert(std::string_view id, std::span<const double> vector);
  // Drops every entry whose ID `doomed` picks, keeping the order of the rest; gives how many.
  size_t RemoveIf(const std::function<bool(const std::string& id)>& doomed);
  // Gives the entries of `ids` new vectors of the index's dimension in place, all under one
  // lock, so a search sees either every old vector or every new one; an ID without an entry is
  // appended.
  void Overwrite(std::span<const std::string> ids, std::span<const std::vector<double>> vectors);

  // Every entry that `skip` (when given) does not pick and that could be among the k best
  // (10 when k < 1) by score = q·v / (|v| |q| + 1e-12) of its stored vector, in index order.
  // A query of norm 0, or of another length than the index's vectors, finds nothing.
  struct Hit {
    std::string id;
    double score;  // approximate, from the codes
    double bound;  // |exact score − score| ≤ bound; infinite for an entry without a bound
    size_t pos;    // place in the index: among equal scores the earlier entry ranks first
  };
  using Skip = std::function<bool(std::string_view id)>;
  std::vector<Hit> Candidates(std::span<const double> query, int k, const Skip& skip = {}) const;

  size_t Size() const;
  int32_t Dim() const;

 private:
  // What the scan needs of an entry besides its codes.
  struct Row {
    double scale;  // s: element i stands for scale · code i
    double norm;   // |v|, computed as ExactScore does
    double error;  // r = |v − ṽ| / |v|; infinite without a bound
  };

  void AppendHeld(std::string_view id, std::span<const double> vector);
  // Writes the codes of `vector`, one per element, and gives its figures.
  static Row Encode(std::span<const double> vector, int8_t* codes);
  std::string_view IdAt(size_t pos) const;

  mutable std::shared_mutex mutex_;
  int32_t dim_;             // guarded by mutex_
  Buffer<int8_t> codes_;    // size() × dim_, guarded by mutex_
  Buffer<Row> rows_;        // guarded by mutex_
  Buffer<char> id_chars_;   // every ID, one after another; guarded by mutex_
  Buffer<size_t> id_ends_;  // where each entry's ID ends in id_chars_; guarded by mutex_
};

// The dot product of two equally long vectors, in the order-independent form the search uses.
double Dot(const double* a, const double* b, size_t n);

// The cosine score of the search, from the stored vector itself.
double ExactScore(std::span<const double> query, std::span<const double> vector);

}  // namespace quenlo::rag
