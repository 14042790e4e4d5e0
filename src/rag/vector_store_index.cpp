// Cosine candidates over one collection's vectors held as 8-bit codes in one contiguous array.
#include "rag/vector_store_index.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <unordered_map>

#include "rag/top_k.h"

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

constexpr int kVectorCodeMax = 127;
constexpr int kQueryCodeMax = 32767;
// Within these magnitudes no product in a score underflows or overflows, which the rounding
// part of the bound takes for granted.
constexpr double kSmallest = 0x1p-450;
constexpr double kLargest = 0x1p450;
constexpr double kNoBound = std::numeric_limits<double>::infinity();

// κ of the bound, for vectors of n elements.
double Slack(size_t n) { return static_cast<double>(n + 16) * 0x1p-50; }

// One formula for the exact and the approximate score, so that both divide by the same number.
double Cosine(double dot, double norm, double query_norm) {
  return dot / (norm * query_norm + 1e-12);
}

double Largest(std::span<const double> v) {
  double largest = 0;
  for (double x : v) largest = std::max(largest, std::abs(x));
  return largest;
}

// Whether the bound holds for a vector of this largest magnitude and norm; an element that is
// not finite, which Largest passes over when it is NaN, makes the norm not finite either.
bool Bounded(double largest, double norm) {
  return std::isfinite(norm) && (largest == 0 || (largest >= kSmallest && largest <= kLargest));
}

// Writes codes round(v_i / step) and gives |v − step·codes|. With step = largest / limit no code
// passes ±limit: |v_i| / step exceeds limit by one rounding at most, which rounds back to it.
template <typename Code>
double Quantise(std::span<const double> v, double step, Code* codes) {
  double sum = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    double code = std::round(v[i] / step);
    codes[i] = static_cast<Code>(code);
    double error = v[i] - step * code;
    sum += error * error;
  }
  return std::sqrt(sum);
}

// The query as the scan uses it: 16-bit codes standing for step · code.
struct QueryCodes {
  std::vector<int16_t> codes;
  double step = 0;
  double error = kNoBound;  // ρ = |q − q̃| / |q|
};

// The caller has turned away a query of norm 0. A query without a bound gets zero codes and an
// infinite error, which makes every entry a candidate.
QueryCodes EncodeQuery(std::span<const double> query, double norm) {
  QueryCodes encoded{std::vector<int16_t>(query.size())};
  // No sum of n products of codes may leave 32 bits, nor the partial sums in any order.
  const auto limit = std::min<int64_t>(
      kQueryCodeMax, std::numeric_limits<int32_t>::max() / (int64_t{kVectorCodeMax} * query.size()));
  const double largest = Largest(query);
  if (!Bounded(largest, norm) || limit < 1) return encoded;
  encoded.step = largest / static_cast<double>(limit);
  encoded.error = Quantise(query, encoded.step, encoded.codes.data()) / norm;
  return encoded;
}

// The search's inner loop, exact in 32 bits by the query's code limit. Blocks of a fixed length
// let the compiler turn the sum into widening multiply-adds (pmaddwd); built for AVX2 too where
// the compiler can, picked at load time.
#if defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
int32_t DotCodes(const int8_t* codes, const int16_t* query, size_t n) {
  constexpr size_t kBlock = 64;
  int32_t sum = 0;
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    int32_t block = 0;
    for (size_t j = 0; j < kBlock; ++j) block += int32_t{codes[i + j]} * query[i + j];
    sum += block;
  }
  for (; i < n; ++i) sum += int32_t{codes[i]} * query[i];
  return sum;
}

// An entry on its way to the candidates.
struct Scored {
  size_t pos;
  double score;
  double bound;
};

}  // namespace

void* AllocateBuffer(size_t bytes) {
  if (bytes < kMappedBytes) return ::operator new(bytes);
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

void FreeBuffer(void* block, size_t bytes) {
  if (bytes < kMappedBytes) {
    ::operator delete(block);
  } else {
    munmap(block, bytes);
  }
}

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

double ExactScore(std::span<const double> query, std::span<const double> vector) {
  double query_norm = std::sqrt(Dot(query.data(), query.data(), query.size()));
  double norm = std::sqrt(Dot(vector.data(), vector.data(), vector.size()));
  return Cosine(Dot(query.data(), vector.data(), query.size()), norm, query_norm);
}

MemIndex::Row MemIndex::Encode(std::span<const double> vector, int8_t* codes) {
  const double norm = std::sqrt(Dot(vector.data(), vector.data(), vector.size()));
  const double largest = Largest(vector);
  if (!Bounded(largest, norm) || largest == 0) {
    std::fill_n(codes, vector.size(), 0);
    return {0, norm, largest == 0 && std::isfinite(norm) ? 0 : kNoBound};  // zero is exact
  }
  const double scale = largest / kVectorCodeMax;
  return {scale, norm, Quantise(vector, scale, codes) / norm};
}

std::string_view MemIndex::IdAt(size_t pos) const {
  size_t start = pos == 0 ? 0 : id_ends_[pos - 1];
  return {id_chars_.data() + start, id_ends_[pos] - start};
}

void MemIndex::Insert(std::string_view id, std::span<const double> vector) {
  std::unique_lock lock(mutex_);
  AppendHeld(id, vector);
}

void MemIndex::AppendHeld(std::string_view id, std::span<const double> vector) {
  if (dim_ == 0) dim_ = static_cast<int32_t>(vector.size());
  size_t start = codes_.size();
  codes_.resize(start + vector.size());
  rows_.push_back(Encode(vector, codes_.data() + start));
  id_chars_.insert(id_chars_.end(), id.begin(), id.end());
  id_ends_.push_back(id_chars_.size());
}

void MemIndex::Overwrite(std::span<const std::string> ids, std::span<const std::vector<double>> vectors) {
  std::unordered_map<std::string_view, size_t> fresh;  // ID → its place in `vectors`
  for (size_t i = 0; i < ids.size(); ++i) fresh.emplace(ids[i], i);
  std::unique_lock lock(mutex_);
  for (size_t pos = 0; pos < rows_.size() && !fresh.empty(); ++pos) {
    auto found = fresh.find(IdAt(pos));
    if (found == fresh.end()) continue;
    rows_[pos] = Encode(vectors[found->second], codes_.data() + pos * dim_);
    fresh.erase(found);
  }
  for (size_t i = 0; i < ids.size() && !fresh.empty(); ++i) {
    if (fresh.erase(ids[i]) > 0) AppendHeld(ids[i], vectors[i]);
  }
}

size_t MemIndex::RemoveIf(const std::function<bool(const std::string& id)>& doomed) {
  std::unique_lock lock(mutex_);
  std::string id;  // one buffer for every ID handed to `doomed`
  size_t kept = 0, kept_chars = 0, start = 0;
  for (size_t i = 0; i < rows_.size(); ++i) {
    id.assign(id_chars_.data() + start, id_ends_[i] - start);
    start = id_ends_[i];
    if (doomed(id)) continue;
    if (kept != i) {  // everything kept so far sits in place: nothing to move
      rows_[kept] = rows_[i];
      std::copy_n(codes_.begin() + i * dim_, dim_, codes_.begin() + kept * dim_);
      std::copy(id.begin(), id.end(), id_chars_.begin() + kept_chars);
    }
    kept_chars += id.size();
    id_ends_[kept++] = kept_chars;
  }
  size_t removed = rows_.size() - kept;
  rows_.resize(kept);
  codes_.resize(kept * dim_);
  id_chars_.resize(kept_chars);
  id_ends_.resize(kept);
  return removed;
}

std::vector<MemIndex::Hit> MemIndex::Candidates(std::span<const double> query, int k,
                                                const Skip& skip) const {
  const double query_norm = std::sqrt(Dot(query.data(), query.data(), query.size()));
  if (query_norm == 0) return {};
  std::shared_lock lock(mutex_);
  if (rows_.empty() || query.size() != static_cast<size_t>(dim_)) return {};
  const QueryCodes encoded = EncodeQuery(query, query_norm);
  const double slack = Slack(query.size());
  TopK lower_ends(k < 1 ? 10 : static_cast<size_t>(k));
  double cutoff = -kNoBound;  // the k-th best lower end so far: it only rises
  std::vector<Scored> near;
  const int8_t* codes = codes_.data();
  for (size_t pos = 0; pos < rows_.size(); ++pos, codes += dim_) {
    if (skip && skip(IdAt(pos))) continue;
    const Row& row = rows_[pos];
    const double dot = row.scale * encoded.step * DotCodes(codes, encoded.codes.data(), query.size());
    Scored entry{pos, Cosine(dot, row.norm, query_norm),
                 (row.error + encoded.error * (1 + row.error)) * (1 + slack) + slack};
    if (!std::isfinite(entry.bound)) {
      near.push_back({pos, entry.score, kNoBound});
      continue;
    }
    // A lower end equal to the cut-off would not get in: the earlier entry holds the place.
    if (double lower = entry.score - entry.bound; lower > cutoff) {
      lower_ends.Offer(pos, lower);
      cutoff = lower_ends.Cutoff().value_or(-kNoBound);
    }
    if (entry.score + entry.bound >= cutoff) near.push_back(entry);
  }
  // Past the scan the cut-off is final.
  std::erase_if(near, [&](const Scored& e) { return e.bound != kNoBound && e.score + e.bound < cutoff; });
  std::vector<Hit> hits;
  hits.reserve(near.size());
  for (const auto& [pos, score, bound] : near) hits.push_back({std::string(IdAt(pos)), score, bound, pos});
  return hits;
}

size_t MemIndex::Size() const {
  std::shared_lock lock(mutex_);
  return rows_.size();
}

int32_t MemIndex::Dim() const {
  std::shared_lock lock(mutex_);
  return dim_;
}

}  // namespace quenlo::rag
