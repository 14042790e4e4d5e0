// A knowledge base at the scale of a large document collection: 500,000 chunks of about 600
// bytes (290 MB of text) with 384-dimensional vectors, stored once in a temporary folder, then
// opened as the program opens it at start. Reported:
//  - open_s: opening the store (keyword_index_s: the keyword index rebuilt from every stored
//    chunk text) and the first search (which loads the collection's vectors into memory);
//  - kept_MiB / kept_text_ratio: the resident memory the open knowledge base holds, of the
//    program's own (the store's file pages, which the system can always take back, not counted;
//    file_MiB shows them), and that divided by the text's size;
//  - hybrid_p50_ms / hybrid_p99_ms: one hybrid search (vector and keyword rankings fused), over
//    200 different queries;
//  - freed_MiB: what deleting the knowledge base gave back to the system.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "rag/vector_store.h"
#include "support/temp_dir.h"

namespace {

using quenlo::rag::ChunkRecord;
using quenlo::rag::VectorStore;

constexpr size_t kChunks = 500'000;
constexpr size_t kDim = 384;
constexpr size_t kBatch = 2'000;
constexpr size_t kDocuments = 2'500;  // 200 chunks each
constexpr size_t kClusters = 512;      // topics, so that vectors are as clustered as embeddings

double StatusMiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024;
  }
  return 0;
}

double MemoryInUseMiB() {
  malloc_trim(0);  // as the program does when idle
  return StatusMiB("RssAnon");
}

// Chunks of Zipf-distributed words with a few rarer ones (names, numbers), every fifth in
// Chinese; each chunk's vector is its topic's centre plus noise, normalised.
class Corpus {
 public:
  Corpus() : random_(11) {
    std::normal_distribution<double> normal;
    for (auto& centre : centres_) {
      centre.resize(kDim);
      for (double& x : centre) x = normal(random_);
    }
    const char* const han[] = {"知识", "检索", "模型", "文档", "向量", "数据", "系统", "问题", "方法", "结果"};
    for (int i = 0; i < 20'000; ++i) words_.push_back(i % 5 == 0 ? fmt::format("{}{}", han[i % 10], han[(i / 10) % 10]) : fmt::format("w{}", i));
    std::vector<double> weights;
    for (size_t i = 0; i < words_.size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
    zipf_ = std::discrete_distribution<size_t>(weights.begin(), weights.end());
  }

  ChunkRecord Chunk(size_t n) {
    std::string text;
    while (text.size() < 560) {
      text += words_[zipf_(random_)];
      text += ' ';
    }
    text += fmt::format("item-{} ref{}", n, n * 7919 % 1'000'003);  // terms of this chunk alone
    return {fmt::format("doc{:05}_{:06}", n / (kChunks / kDocuments), n % (kChunks / kDocuments)), Vector(n % kClusters),
            std::move(text), {}};
  }

  std::vector<double> Vector(size_t cluster) {
    std::normal_distribution<double> noise(0, 0.6);
    std::vector<double> vector = centres_[cluster];
    double norm = 0;
    for (double& x : vector) {
      x += noise(random_);
      norm += x * x;
    }
    for (double& x : vector) x /= std::sqrt(norm);
    return vector;
  }

  std::string Query() { return words_[zipf_(random_)] + " " + words_[zipf_(random_)] + " " + words_[50 + random_() % 500]; }

 private:
  std::mt19937_64 random_;
  std::vector<std::vector<double>> centres_{kClusters};
  std::vector<std::string> words_;
  std::discrete_distribution<size_t> zipf_;
};

void Fill(const std::filesystem::path& folder, Corpus& corpus, size_t& text_bytes) {
  auto store = VectorStore::Open(folder);
  if (!store || !(*store)->CreateCollection("kb", kDim)) throw std::runtime_error("cannot create the store");
  std::vector<ChunkRecord> batch;
  for (size_t n = 0; n < kChunks; ++n) {
    batch.push_back(corpus.Chunk(n));
    text_bytes += batch.back().Text.size();
    if (batch.size() == kBatch) {
      if (auto added = (*store)->AddChunks("kb", batch); !added) throw std::runtime_error(added.error().message());
      batch.clear();
    }
  }
}

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

void LargeKnowledgeBase(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    quenlo::testing::TempDir dir;
    Corpus corpus;
    size_t text_bytes = 0;
    Fill(dir / "rag", corpus, text_bytes);
    const double before = MemoryInUseMiB();
    state.ResumeTiming();

    const auto started = std::chrono::steady_clock::now();
    auto store = VectorStore::Open(dir / "rag");
    if (!store) return state.SkipWithError(store.error().message().c_str());
    const double keyword_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto first = (*store)->HybridSearch("kb", corpus.Vector(3), corpus.Query(), 10, 0);
    if (!first) return state.SkipWithError(first.error().message().c_str());
    const double open_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    state.PauseTiming();
    const double kept = MemoryInUseMiB() - before;
    std::vector<double> took;
    for (int q = 0; q < 200; ++q) {
      auto vector = corpus.Vector(static_cast<size_t>(q) * 37 % kClusters);
      auto text = corpus.Query();
      const auto start = std::chrono::steady_clock::now();
      auto hits = (*store)->HybridSearch("kb", vector, text, 10, 0);
      took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (!hits || hits->empty()) return state.SkipWithError("a query found nothing");
    }
    state.counters["open_s"] = open_s;
    state.counters["keyword_index_s"] = keyword_s;
    state.counters["kept_MiB"] = kept;
    state.counters["kept_text_ratio"] = kept * 1024 * 1024 / static_cast<double>(text_bytes);
    state.counters["file_MiB"] = StatusMiB("RssFile");
    state.counters["hybrid_p50_ms"] = Percentile(took, 0.5);
    state.counters["hybrid_p99_ms"] = Percentile(took, 0.99);
    const double loaded = MemoryInUseMiB();
    if (!(*store)->DeleteCollection("kb")) return state.SkipWithError("the deletion failed");
    state.counters["freed_MiB"] = loaded - MemoryInUseMiB();
    state.ResumeTiming();
  }
}

BENCHMARK(LargeKnowledgeBase)->Name("rag_scale/500k_chunks")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
