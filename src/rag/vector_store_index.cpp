// Exact cosine top-k over one collection's vectors held in one contiguous array.
#include "rag/vector_store_index.h"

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

// The lowest-ranked entry sorts last: lower score, or the same score and a later position.
bool RanksAbove(const ScoredPos& a, const ScoredPos& b) {
  return a.score > b.score || (a.score == b.score && a.pos < b.pos);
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

std::vector<ScoredPos> TopK::Sorted() && {
  std::sort_heap(heap_.begin(), heap_.end(), RanksAbove);
  return std::move(heap_);
}

void MemIndex::Insert(std::string id, std::span<const double> vector) {
  std::unique_lock lock(mutex_);
  AppendHeld(std::move(id), vector);
}

void MemIndex::AppendHeld(std::string id, std::span<const double> vector) {
  if (dim_ == 0) dim_ = static_cast<int32_t>(vector.size());
  data_.insert(data_.end(), vector.begin(), vector.end());
  norms_.push_back(std::sqrt(Dot(vector.data(), vector.data(), vector.size())));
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
    norms_[pos] = std::sqrt(Dot(vector.data(), vector.data(), vector.size()));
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

std::vector<MemIndex::Hit> MemIndex::Search(std::span<const double> query, int k, const Skip& skip) const {
  double query_norm = std::sqrt(Dot(query.data(), query.data(), query.size()));
  if (query_norm == 0) return {};
  std::shared_lock lock(mutex_);
  if (ids_.empty() || query.size() != static_cast<size_t>(dim_)) return {};
  TopK best(k < 1 ? 10 : static_cast<size_t>(k));
  const double* row = data_.data();
  for (size_t pos = 0; pos < ids_.size(); ++pos, row += dim_) {
    if (skip && skip(ids_[pos])) continue;
    best.Offer(pos, Dot(query.data(), row, query.size()) / (norms_[pos] * query_norm + 1e-12));
  }
  std::vector<Hit> hits;
  for (const auto& [pos, score] : std::move(best).Sorted()) hits.push_back({ids_[pos], score});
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
