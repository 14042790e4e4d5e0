// Chunking of a 10 MB document with the default size and overlap, against one read pass over
// the same text that counts its characters (the least any chunker has to do). English prose and
// Chinese prose, since the two are cut at different boundaries.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "common/utf8.h"
#include "rag/chunker.h"

namespace {

constexpr size_t kTextBytes = 10 << 20;

// Prose of sentences and paragraphs of varied length built from `words`, about 10 MB long.
std::string make_prose(const std::vector<std::string>& words, const std::string& blank, const std::string& stop) {
  std::mt19937 random(42);
  std::string text;
  text.reserve(kTextBytes + 256);
  while (text.size() < kTextBytes) {
    const int sentences = 2 + static_cast<int>(random() % 12);
    for (int s = 0; s < sentences; ++s) {
      const int length = 4 + static_cast<int>(random() % 20);
      for (int w = 0; w < length; ++w) {
        if (w > 0) text += blank;
        text += words[random() % words.size()];
      }
      text += stop;
    }
    text += random() % 4 == 0 ? "\n" : "\n\n";
  }
  return text;
}

const std::string& english() {
  static const std::string text = make_prose(
      {"knowledge", "base", "the", "a", "document", "is", "split", "into", "chunks", "of", "text", "embedding",
       "vector", "search", "finds", "nearest", "neighbours", "quickly", "and", "with", "care"},
      " ", ". ");
  return text;
}

const std::string& chinese() {
  static const std::string text = make_prose(
      {"知识", "库", "文档", "被", "切分", "成", "片段", "向量", "检索", "找到", "最", "相近", "的", "内容", "并且"}, "",
      "。");
  return text;
}

void count_pass(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(quenlo::utf8::count_code_points(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void chunk_document(benchmark::State& state, const std::string& text) {
  size_t chunks = 0;
  for (auto _ : state) {
    auto result = quenlo::rag::ChunkDocument(text, 512, 64, {});
    chunks = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(count_pass, english, english())->Name("chunk_10MB_english/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(chunk_document, english, english())->Name("chunk_10MB_english/ChunkDocument")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(count_pass, chinese, chinese())->Name("chunk_10MB_chinese/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(chunk_document, chinese, chinese())->Name("chunk_10MB_chinese/ChunkDocument")->Unit(benchmark::kMillisecond);

}  // namespace
