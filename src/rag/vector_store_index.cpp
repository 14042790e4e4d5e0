// Exact cosine top-k over one collection's vectors held in one contiguous array.
#include "rag/vector_store_index.h"

// The vectors of four doubles below never cross a function boundary (they are loaded in place),
// so GCC's note on how builds without AVX would pass them (-Wpsabi, reported for the whole file,
// also where the AVX2 copy of the search loop is dispatched) does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

namespace quenlo::rag {
namespace {

// Two doubles per lane, four lanes in flight: enough independent sums to keep the loads
// streaming, with a fixed summation order so a score never depends on anything but the data.
using Pair = double __attribute__((vector_size(16)));
constexpr size_t kStep = 8;

Pair LoadPair(const double* p) {
  Pair v;
  __builtin_memcpy(&v, p, sizeof(v));
  return v;
}

// Four doubles per lane for the float rows: four floats load and widen at once.
using Quad = double __attribute__((vector_size(32)));
using FloatQuad = float __attribute__((vector_size(16)));
constexpr size_t kQuadStep = 16;

double Norm(const float* row, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(row[i]) * row[i];
  return std::sqrt(sum);
}

}  // namespace

double Dot(const double* a, const double* b, size_t n) {
  Pair s0{0, 0}, s1{0, 0}, s2{0, 0}, s3{0, 0};
  size_t i = 0;
  for (; i + kStep <= n; i += kStep) {
    s0 += LoadPair(a + i) * LoadPair(b + i);
    s1 += LoadPair(a + i + 2) * LoadPair(b + i + 2);
    s2 += LoadPair(a + i + 4) * LoadPair(b + i + 4);
    s3 += LoadPair(a + i + 6) * LoadPair(b + i + 6);
  }
  Pair s = (s0 + s1) + (s2 + s3);
  double sum = s[0] + s[1];
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// The search's inner loop: built for AVX2 too where the compiler can, picked at load time.
// Without fused multiply-adds every build rounds alike, so scores do not depend on the CPU.
#if defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
double Dot(const double* a, const float* b, size_t n) {
  // Loaded in place rather than by helpers: Clang refuses a call that returns a vector of four
  // doubles in the copy built without AVX, whether or not it would be inlined.
  Quad sums[4] = {};
  size_t i = 0;
  for (; i + kQuadStep <= n; i += kQuadStep) {
    for (size_t lane = 0; lane < 4; ++lane) {
      Quad x;
      FloatQuad y;
      __builtin_memcpy(&x, a + i + 4 * lane, sizeof(x));
      __builtin_memcpy(&y, b + i + 4 * lane, sizeof(y));
      sums[lane] += x * __builtin_convertvector(y, Quad);
    }
  }
  Quad s = (sums[0] + sums[1]) + (sums[2] + sums[3]);
  double sum = (s[0] + s[1]) + (s[2] + s[3]);
  for (; i < n; ++i) sum += a[i] * static_cast<double>(b[i]);
  return sum;
}

double ExactScore(std::span<const double> query, std::span<const double> vector) {
  double query_norm = std::sqrt(Dot(query.data(), query.data(), query.size()));
  double norm = std::sqrt(Dot(vector.data(), vector.data(), vector.size()));
  return Dot(query.data(), vector.data(), query.size()) / (norm * query_norm + 1e-12);
}

void MemIndex::Insert(std::string id, std::span<const double> vector) {
  std::unique_lock lock(mutex_);
  AppendHeld(std::move(id), vector);
}

void MemIndex::AppendHeld(std::string id, std::span<const double> vector) {
  if (dim_ == 0) dim_ = static_cast<int32_t>(vector.size());
  data_.insert(data_.end(), vector.begin(), vector.end());
  norms_.push_back(Norm(data_.data() + data_.size() - vector.size(), vector.size()));
  ids_.push_back(std::move(id));
}

void MemIndex::Overwrite(std::span<const std::string> ids, std::span<const std::vector<double>> vectors) {
  std::unordered_map<std::string_view, size_t> fresh;  // ID → its place in `vectors`
  for (size_t i = 0; i < ids.size(); ++i) fresh.emplace(ids[i], i);
  std::unique_lock lock(mutex_);
  for (size_t pos = 0; pos < ids_.size() && !fresh.empty(); ++pos) {
    auto found = fresh.find(ids_[pos]);
    if (found == fresh.end()) continue;
    const auto& vector = vectors[found->second];
    std::copy(vector.begin(), vector.end(), data_.begin() + pos * dim_);
    norms_[pos] = Norm(data_.data() + pos * dim_, vector.size());
    fresh.erase(found);
  }
  for (size_t i = 0; i < ids.size() && !fresh.empty(); ++i) {
    if (fresh.erase(ids[i]) > 0) AppendHeld(ids[i], vectors[i]);
  }
}

size_t MemIndex::RemoveIf(const std::function<bool(const std::string& id)>& doomed) {
  std::unique_lock lock(mutex_);
  size_t kept = 0;
  for (size_t i = 0; i < ids_.size(); ++i) {
    if (doomed(ids_[i])) continue;
    if (kept != i) {
      ids_[kept] = std::move(ids_[i]);
      norms_[kept] = norms_[i];
      std::copy_n(data_.begin() + i * dim_, dim_, data_.begin() + kept * dim_);
    }
    ++kept;
  }
  size_t removed = ids_.size() - kept;
  ids_.resize(kept);
  norms_.resize(kept);
  data_.resize(kept * dim_);
  return removed;
}

std::vector<MemIndex::Hit> MemIndex::Search(std::span<const double> query, int k, const Skip& skip,
                                            bool near_misses) const {
  double query_norm = std::sqrt(Dot(query.data(), query.data(), query.size()));
  if (query_norm == 0) return {};
  std::shared_lock lock(mutex_);
  if (ids_.empty() || query.size() != static_cast<size_t>(dim_)) return {};
  // An entry is among the exact k best only if its float score is within twice the error of
  // the k-th float score: the k-th exact score is at most one error below that.
  constexpr double kReach = 2 * kFloatScoreError;
  TopK best(k < 1 ? 10 : static_cast<size_t>(k));
  std::vector<ScoredPos> near;
  const float* row = data_.data();
  for (size_t pos = 0; pos < ids_.size(); ++pos, row += dim_) {
    if (skip && skip(ids_[pos])) continue;
    double score = Dot(query.data(), row, query.size()) / (norms_[pos] * query_norm + 1e-12);
    best.Offer(pos, score);
    if (!near_misses || std::isnan(score)) continue;
    if (auto cutoff = best.Cutoff(); !cutoff || score >= *cutoff - kReach) near.push_back({pos, score});
  }
  std::vector<ScoredPos> ranked;
  if (near_misses) {
    auto cutoff = best.Cutoff();
    std::erase_if(near, [&](const ScoredPos& e) { return cutoff && e.score < *cutoff - kReach; });
    std::sort(near.begin(), near.end(), RanksAbove);
    ranked = std::move(near);
  } else {
    ranked = std::move(best).Sorted();
  }
  std::vector<Hit> hits;
  for (const auto& [pos, score] : ranked) hits.push_back({ids_[pos], score, pos});
  return hits;
}

size_t MemIndex::Size() const {
  std::shared_lock lock(mutex_);
  return ids_.size();
}

int32_t MemIndex::Dim() const {
  std::shared_lock lock(mutex_);
  return dim_;
}

}  // namespace quenlo::rag
