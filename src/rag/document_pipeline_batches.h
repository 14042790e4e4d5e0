// The embed-and-store loop of ingestion: chunk texts come in one at a time, and every full
// batch is embedded and stored at once with its vectors, texts and metadata.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "rag/document_pipeline.h"

namespace quenlo::rag {

// Embeds one batch of a document's chunk texts, the first of them its chunk number `first`.
// Errors: the context's once it is done, "embedding batch %d-%d failed: …", "embedding count
// mismatch: got %d vectors for %d chunks".
Result<Vectors> EmbedChunkBatch(const Context& ctx, Embedder& embedder, std::span<const std::string> texts,
                                int64_t first);

class BatchWriter {
 public:
  BatchWriter(const Context& ctx, const IngestTarget& target, std::string document_id, std::string file_name)
      : ctx_(ctx), target_(target), document_id_(std::move(document_id)), file_name_(std::move(file_name)) {}

  // Queues a chunk text; a full batch is embedded and stored before this returns.
  Status Add(std::string text);
  // Embeds and stores what is queued.
  Status Flush();
  // Removes every chunk of the document stored so far (after a failure).
  void Discard();

  int64_t stored() const { return stored_; }

 private:
  ChunkMetadata MetadataOf(int64_t index) const;
  Status EnsureCollection(size_t dim);

  const Context& ctx_;
  const IngestTarget& target_;
  std::string document_id_;
  std::string file_name_;
  std::vector<std::string> pending_;
  int64_t stored_ = 0;
};

}  // namespace quenlo::rag
