/*
 * Collects chunk texts and, batch by batch, embeds them and hands them to the vector store. Add
 * queues and calls Flush at a full batch; the caller must call Flush once more for the rest, or
 * Discard after a failure. The count of stored chunks ties it together: it numbers the next batch
 * and tells Discard whether there is anything to remove.
 */
#include "rag/document_pipeline_batches.h"

#include "common/log.h"

namespace quenlo::rag {

Result<Vectors> EmbedChunkBatch(const Context& ctx, Embedder& embedder, std::span<const std::string> texts,
                                int64_t first) {
  if (auto err = ctx.err()) return std::unexpected(*err);
  // One past the last chunk, so a failure in the second full batch reads "32-64".
  const int64_t end = first + static_cast<int64_t>(texts.size());
  auto vectors = embedder.Embed(ctx, texts);
  if (!vectors) return wrap(vectors.error(), fmt::format("embedding batch {}-{} failed", first, end));
  // Flush pairs vectors with texts by position, so a differing count must not get through.
  if (vectors->size() != texts.size()) {
    return failf("embedding count mismatch: got {} vectors for {} chunks", vectors->size(), texts.size());
  }
  return vectors;
}

Status BatchWriter::Add(std::string text) {
  pending_.push_back(std::move(text));
  return pending_.size() < kEmbeddingBatchSize ? Status{} : Flush();
}

Status BatchWriter::Flush() {
  // Also guarantees a first vector for the dimension check below.
  if (pending_.empty()) return {};
  const int64_t first = stored_;
  const int64_t end = stored_ + static_cast<int64_t>(pending_.size());
  // Embedding comes first because its result supplies the collection's dimension; a failure here
  // creates no collection.
  auto vectors = EmbedChunkBatch(ctx_, target_.embedder, pending_, first);
  if (!vectors) return std::unexpected(vectors.error());
  if (first == 0) {
    if (auto created = EnsureCollection(vectors->front().size()); !created) return created;
  }
  std::vector<ChunkRecord> records;
  records.reserve(pending_.size());
  for (size_t i = 0; i < pending_.size(); ++i) {
    const int64_t index = first + static_cast<int64_t>(i);
    // The number is padded to six digits, as in "doc_7_000032", so that IDs sort in chunk order up
    // to 999999.
    records.push_back({fmt::format("{}_{:06d}", document_id_, index), std::move((*vectors)[i]),
                       std::move(pending_[i]), MetadataOf(index)});
  }
  pending_.clear();
  if (auto added = target_.store.AddChunks(target_.collection, records); !added) {
    return wrap(added.error(), "add vectors failed");
  }
  // Moves on only after the store has accepted the batch, so stored() never counts chunks that
  // were refused.
  stored_ = end;
  return {};
}

void BatchWriter::Discard() {
  pending_.clear();
  if (stored_ == 0) return;
  if (auto removed = target_.store.DeleteDocument(target_.collection, document_id_); !removed) {
    log::error("[rag] failed to remove a partly stored document",
               {log::err(removed.error()), {"collection", target_.collection}, {"docID", document_id_}});
  }
  stored_ = 0;
}

ChunkMetadata BatchWriter::MetadataOf(int64_t index) const {
  return {{"chunk_idx", std::to_string(index)}, {"doc_id", document_id_}, {"source", file_name_}};
}

// The first upload into a name that does not exist yet creates the collection with the
// embeddings' dimension.
Status BatchWriter::EnsureCollection(size_t dim) {
  auto created = target_.store.CreateCollection(target_.collection, static_cast<int32_t>(dim));
  // An existing collection is the normal case for later uploads, so that error counts as success.
  if (!created && !created.error().is(kCollectionExists)) return wrap(created.error(), "create collection failed");
  return {};
}

}  // namespace quenlo::rag
