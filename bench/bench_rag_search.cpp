// Knowledge-base retrieval at the scale of a large collection.
//   vector_search: top-10 over 100,000 vectors of dimension 768 (614 MB as doubles, held by
//     the index as 8-bit codes), against streaming the 614 MB of doubles from memory and against
//     a plain scalar loop over the doubles. The index's candidates are scored again from the
//     doubles, which stand in for the store, inside the timed figure. With the index's memory,
//     what an index of the same vectors leaves resident once dropped, how many candidates were
//     scored again, and how far its top 10 is from the scalar loop's (same IDs, largest score
//     difference).
//   bm25_rebuild: building the keyword index from 100,000 chunks (and 50,000, to show that the
//     cost grows linearly), against tokenizing those chunks alone.
//   bm25_query: one query on that index, against scoring every chunk as a full scan does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "rag/bm25.h"
#include "rag/top_k.h"
#include "rag/vector_store_index.h"

namespace {

using quenlo::rag::BM25Index;
using quenlo::rag::MemIndex;
using quenlo::rag::ScoredPos;
using quenlo::rag::TopK;

constexpr size_t kVectors = 100'000;
constexpr size_t kDim = 768;
constexpr int kTopK = 10;

struct VectorData {
  std::vector<double> flat;   // kVectors × kDim
  std::vector<double> norms;  // for the scalar loop, precomputed as the index does
  std::vector<double> query;
  MemIndex index{kDim};
  double index_mib = 0;    // resident memory the index took
  double dropped_mib = 0;  // resident memory another index of the same vectors left once dropped
};

double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long total = 0, resident = 0;
  statm >> total >> resident;
  return static_cast<double>(resident) * 4096 / (1 << 20);
}

void Fill(MemIndex& index, const std::vector<double>& flat) {
  for (size_t v = 0; v < kVectors; ++v) {
    std::span<const double> row(flat.data() + v * kDim, kDim);
    index.Insert("doc_" + std::to_string(v / 100) + "_" + std::to_string(v % 100), row);
  }
}

const VectorData& Vectors() {
  static const VectorData* data = [] {
    auto* d = new VectorData;
    std::mt19937_64 random(42);
    std::normal_distribution<double> normal;
    d->flat.resize(kVectors * kDim);
    for (double& x : d->flat) x = normal(random);
    for (size_t v = 0; v < kVectors; ++v) {
      std::span<const double> row(d->flat.data() + v * kDim, kDim);
      double sum = 0;
      for (double x : row) sum += x * x;
      d->norms.push_back(std::sqrt(sum));
    }
    double before = ResidentMiB();
    Fill(d->index, d->flat);
    d->index_mib = ResidentMiB() - before;
    before = ResidentMiB();
    {
      MemIndex dropped{kDim};
      Fill(dropped, d->flat);
    }
    d->dropped_mib = ResidentMiB() - before;
    for (size_t i = 0; i < kDim; ++i) d->query.push_back(normal(random));
    return d;
  }();
  return *data;
}

// Reads every byte once with the widest plain loads; nothing can scan the vectors faster.
void StreamBytes(benchmark::State& state) {
  const auto& data = Vectors();
  using Lane = uint64_t __attribute__((vector_size(16)));
  const size_t lanes = data.flat.size() * sizeof(double) / sizeof(Lane);
  for (auto _ : state) {
    Lane a{0, 0}, b{0, 0}, c{0, 0}, d{0, 0};
    const char* p = reinterpret_cast<const char*>(data.flat.data());
    for (size_t i = 0; i + 4 <= lanes; i += 4, p += 4 * sizeof(Lane)) {
      Lane x0, x1, x2, x3;
      __builtin_memcpy(&x0, p, sizeof(Lane));
      __builtin_memcpy(&x1, p + 16, sizeof(Lane));
      __builtin_memcpy(&x2, p + 32, sizeof(Lane));
      __builtin_memcpy(&x3, p + 48, sizeof(Lane));
      a ^= x0, b ^= x1, c ^= x2, d ^= x3;
    }
    Lane all = a ^ b ^ c ^ d;
    benchmark::DoNotOptimize(all);
  }
  state.SetBytesProcessed(state.iterations() * data.flat.size() * sizeof(double));
}
BENCHMARK(StreamBytes)->Name("vector_search/baseline")->Unit(benchmark::kMillisecond);

std::vector<ScoredPos> ScalarTopK(const VectorData& data) {
  double query_norm = 0;
  for (double x : data.query) query_norm += x * x;
  query_norm = std::sqrt(query_norm);
  TopK best(kTopK);
  for (size_t v = 0; v < kVectors; ++v) {
    const double* row = data.flat.data() + v * kDim;
    double dot = 0;
    for (size_t i = 0; i < kDim; ++i) dot += data.query[i] * row[i];
    best.Offer(v, dot / (data.norms[v] * query_norm + 1e-12));
  }
  return std::move(best).Sorted();
}

void ScalarLoop(benchmark::State& state) {
  const auto& data = Vectors();
  for (auto _ : state) benchmark::DoNotOptimize(ScalarTopK(data));
  state.SetBytesProcessed(state.iterations() * data.flat.size() * sizeof(double));
}
BENCHMARK(ScalarLoop)->Name("vector_search/scalar_loop")->Unit(benchmark::kMillisecond);

// The candidates scored again from the doubles and the k best kept, as the store does.
std::vector<ScoredPos> Rescore(const VectorData& data, const std::vector<MemIndex::Hit>& candidates) {
  std::vector<ScoredPos> scored;
  scored.reserve(candidates.size());
  for (const auto& candidate : candidates) {
    std::span<const double> row(data.flat.data() + candidate.pos * kDim, kDim);
    scored.push_back({candidate.pos, quenlo::rag::ExactScore(data.query, row)});
  }
  std::sort(scored.begin(), scored.end(), quenlo::rag::RanksAbove);
  if (scored.size() > kTopK) scored.resize(kTopK);
  return scored;
}

void ExactTopK(benchmark::State& state) {
  const auto& data = Vectors();
  for (auto _ : state) {
    benchmark::DoNotOptimize(Rescore(data, data.index.Candidates(data.query, kTopK)));
  }
  state.SetBytesProcessed(state.iterations() * data.flat.size() * sizeof(double));
  // Against the scalar loop over the doubles: the same ten, and how close their scores are.
  auto candidates = data.index.Candidates(data.query, kTopK);
  auto hits = Rescore(data, candidates);
  auto exact = ScalarTopK(data);
  bool same = hits.size() == exact.size();
  double largest = 0;
  for (size_t i = 0; same && i < hits.size(); ++i) {
    same = hits[i].pos == exact[i].pos;
    largest = std::max(largest, std::abs(hits[i].score - exact[i].score));
  }
  state.counters["same_top10"] = same ? 1 : 0;
  state.counters["max_score_diff"] = largest;
  state.counters["index_MiB"] = data.index_mib;
  state.counters["dropped_MiB"] = data.dropped_mib;
  state.counters["rescored"] = static_cast<double>(candidates.size());
  state.counters["doubles_MiB"] = static_cast<double>(data.flat.size() * sizeof(double)) / (1 << 20);
}
BENCHMARK(ExactTopK)->Name("vector_search/exact_top10")->Unit(benchmark::kMillisecond);

// Chunks of about 120 words drawn from a Zipf-like vocabulary, every fifth one in Chinese.
const std::vector<std::string>& Chunks() {
  static const std::vector<std::string>* chunks = [] {
    auto* out = new std::vector<std::string>;
    std::mt19937 random(7);
    const std::string han = "知识库检索向量文档模型语言中文分词排序融合相似度查询结果";
    std::uniform_real_distribution<double> uniform(0, 1);
    for (size_t c = 0; c < kVectors; ++c) {
      std::string text;
      for (int w = 0; w < 120; ++w) {
        auto rank = static_cast<size_t>(std::pow(20000.0, uniform(random)));
        if (c % 5 == 0 && w % 3 == 0) {
          text += han.substr(3 * (rank % (han.size() / 3)), 3);
        } else {
          text += "w" + std::to_string(rank) + ' ';
        }
      }
      out->push_back(std::move(text));
    }
    return out;
  }();
  return *chunks;
}

void TokenizeAll(benchmark::State& state) {
  const auto& chunks = Chunks();
  for (auto _ : state) {
    for (const auto& chunk : chunks) benchmark::DoNotOptimize(quenlo::rag::Tokenize(chunk));
  }
}
BENCHMARK(TokenizeAll)->Name("bm25_rebuild/baseline")->Unit(benchmark::kMillisecond);

template <size_t count>
void Rebuild(benchmark::State& state) {
  const auto& chunks = Chunks();
  for (auto _ : state) {
    BM25Index index;
    for (size_t c = 0; c < count; ++c) index.AddDocument("kb", std::to_string(c), chunks[c]);
    benchmark::DoNotOptimize(index.Size());
  }
}
BENCHMARK(Rebuild<50'000>)->Name("bm25_rebuild/add_50k")->Unit(benchmark::kMillisecond);
BENCHMARK(Rebuild<100'000>)->Name("bm25_rebuild/add_100k")->Unit(benchmark::kMillisecond);

const char* const kQuery = "w12 w345 知识 检索 w7";

const BM25Index& BuiltIndex() {
  static const BM25Index* index = [] {
    auto* built = new BM25Index;
    const auto& chunks = Chunks();
    for (size_t c = 0; c < chunks.size(); ++c)
      built->AddDocument("kb", std::to_string(c), chunks[c]);
    return built;
  }();
  return *index;
}

// Scores every chunk for the query from per-chunk term counts, as an index without postings
// lists must.
void FullScanQuery(benchmark::State& state) {
  const auto& chunks = Chunks();
  std::vector<std::map<std::string, int>> tfs;
  std::map<std::string, int> df;
  uint64_t total = 0;
  for (const auto& chunk : chunks) {
    auto tokens = quenlo::rag::Tokenize(chunk);
    total += tokens.size();
    auto& tf = tfs.emplace_back();
    for (const auto& t : tokens) ++tf[t];
    for (const auto& [t, n] : tf) ++df[t];
  }
  const double n = static_cast<double>(chunks.size());
  const double avg = static_cast<double>(total) / n;
  auto query = quenlo::rag::Tokenize(kQuery);
  for (auto _ : state) {
    std::vector<std::pair<double, size_t>> scored;
    for (size_t d = 0; d < tfs.size(); ++d) {
      double dl = 0, score = 0;
      for (const auto& [t, c] : tfs[d]) dl += c;
      for (const auto& t : query) {
        auto found = tfs[d].find(t);
        if (found == tfs[d].end()) continue;
        double idf = std::log((n - df[t] + 0.5) / (df[t] + 0.5) + 1);
        double tf = found->second;
        score += idf * tf * 2.5 / (tf + 1.5 * (0.25 + 0.75 * dl / avg));
      }
      if (score > 0) scored.emplace_back(score, d);
    }
    std::sort(scored.begin(), scored.end(), std::greater<>());
    if (scored.size() > 20) scored.resize(20);
    benchmark::DoNotOptimize(scored);
  }
}
BENCHMARK(FullScanQuery)->Name("bm25_query/baseline")->Unit(benchmark::kMillisecond);

void IndexQuery(benchmark::State& state) {
  const auto& index = BuiltIndex();
  for (auto _ : state) benchmark::DoNotOptimize(index.Search(kQuery, 20, "kb"));
}
BENCHMARK(IndexQuery)->Name("bm25_query/inverted_index")->Unit(benchmark::kMillisecond);

}  // namespace
