// An embedder for ingestion tests: deterministic vectors, a record of every batch it was
// given, and faults on demand.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "rag/embedder.h"

namespace quenlo::testing {

class FakeEmbedder : public rag::Embedder {
 public:
  size_t dim = 4;
  std::string model;
  int fail_batch = -1;        // the batch (counted from 0) that fails with "boom"
  int short_batch = -1;       // the batch that gets one vector too few
  size_t shift = 0;           // another model: the same text lands on other components
  std::function<void(int batch)> before_batch;  // runs as a batch arrives (cancels, model changes)

  Result<rag::Vectors> Embed(const Context& ctx, std::span<const std::string> texts) override {
    std::lock_guard lock(mutex_);
    const int batch = static_cast<int>(batches_.size());
    batches_.push_back(texts.size());
    if (before_batch) before_batch(batch);
    if (batch == fail_batch) return fail("boom");
    if (auto err = ctx.err()) return std::unexpected(*err);
    rag::Vectors vectors;
    for (const auto& text : texts) vectors.push_back(VectorOf(text));
    if (batch == short_batch) vectors.pop_back();
    return vectors;
  }

  std::string ModelName() const override { return model; }

  // What Embed gives for one text.
  std::vector<double> VectorOf(const std::string& text) const {
    std::vector<double> vector(dim, 0.0);
    for (size_t i = 0; i < text.size(); ++i) vector[(i + shift) % dim] += static_cast<unsigned char>(text[i]);
    vector[shift % dim] += 1;  // never all zero
    return vector;
  }

  std::vector<size_t> batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<size_t> batches_;
};

}  // namespace quenlo::testing
