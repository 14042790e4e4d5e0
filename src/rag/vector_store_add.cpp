// Adding chunks to a collection: the checks, the one transaction that stores them with the
// collection record, then the in-memory index and the keyword index.
#include <unordered_set>

#include "common/log.h"
#include "common/quote_text.h"
#include "rag/vector_store.h"
#include "rag/vector_store_checks.h"

namespace quenlo::rag {

// One chunk to store; the text and metadata are absent when only the vector is added.
struct VectorStore::ChunkView {
  std::string_view id;
  std::span<const double> vector;
  const std::string* text = nullptr;
  const ChunkMetadata* metadata = nullptr;
};

Status VectorStore::AddVectors(std::string_view collection, std::span<const std::string> ids,
                               std::span<const std::vector<double>> vectors) {
  if (ids.size() != vectors.size()) {
    return failf("ids ({}) and vectors ({}) must have the same length", ids.size(), vectors.size());
  }
  std::vector<ChunkView> chunks;
  chunks.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) chunks.push_back({ids[i], vectors[i]});
  return StoreChunks(collection, chunks);
}

Status VectorStore::AddChunks(std::string_view collection, std::span<const ChunkRecord> records) {
  std::vector<ChunkView> chunks;
  chunks.reserve(records.size());
  for (const auto& r : records) chunks.push_back({r.ID, r.Vector, &r.Text, &r.Metadata});
  return StoreChunks(collection, chunks);
}

// The collection record is read again inside the write transaction, so a concurrent addition
// or deletion is never overwritten with a stale count, and a collection deleted meanwhile is
// not brought back. A chunk stored again replaces its earlier vector instead of counting twice.
Status VectorStore::StoreChunks(std::string_view collection, const std::vector<ChunkView>& chunks) {
  if (chunks.empty()) return {};
  auto collection_mutex = CollectionLock(collection);
  std::lock_guard hold(*collection_mutex);
  auto index = LoadIndexHeld(collection);  // before the write: each vector enters it once
  if (!index) {
    if (index.error().is(kCollectionNotFound)) return fail(index.error());
    return wrap(index.error(), "load index");
  }
  std::unordered_set<std::string_view> replaced;
  Status stored = db_->Update([&](WriteTxn& txn) -> Status {
    replaced.clear();
    auto bytes = txn.Get(keys::Collection(collection));
    if (!bytes) return fail(bytes.error());
    if (!*bytes) return fail(kCollectionNotFound);
    auto record = DecodeCollectionRecord(**bytes);
    if (!record) return fail(record.error());
    auto dim =
        CheckDimensions(record->dim, chunks.size(), [&](size_t i) { return chunks[i].vector; });
    if (!dim) return fail(dim.error());
    for (const auto& chunk : chunks) {
      std::string key = keys::Vector(collection, chunk.id);
      auto existing = txn.Get(key);
      if (!existing) return wrap(existing.error(), "store vector " + quoteText(chunk.id));
      if (*existing) replaced.insert(chunk.id);
      if (auto put = txn.Put(key, EncodeVector(chunk.vector)); !put) {
        return wrap(put.error(), "store vector " + quoteText(chunk.id));
      }
      if (chunk.text) {
        if (auto put = txn.Put(keys::Chunk(collection, chunk.id), *chunk.text); !put) {
          return wrap(put.error(), "store chunk " + quoteText(chunk.id));
        }
      }
      if (chunk.metadata && !chunk.metadata->empty()) {
        auto put = txn.Put(keys::ChunkMeta(collection, chunk.id), EncodeChunkMeta(*chunk.metadata));
        if (!put) return wrap(put.error(), "store chunk meta " + quoteText(chunk.id));
      }
    }
    int64_t added = static_cast<int64_t>(chunks.size() - replaced.size());
    return txn.Put(keys::Collection(collection),
                   EncodeCollectionRecord({*dim, record->count + added}));
  });
  if (!stored) {
    if (stored.error().is(kCollectionNotFound) || stored.error().is(kEmptyVector) ||
        stored.error().is(kDimensionMismatch)) {
      return fail(stored.error());
    }
    return wrap(stored.error(), "lmdb update");
  }

  if (!replaced.empty()) {
    (*index)->RemoveIf([&](const std::string& id) { return replaced.contains(id); });
  }
  for (const auto& chunk : chunks) (*index)->Insert(std::string(chunk.id), chunk.vector);
  IndexTexts(collection, chunks);
  // A write reads the store's pages around the ones it changes: a long ingestion would
  // otherwise gather the whole store into the program's memory, batch by batch.
  db_->ReleaseMappedPages();
  log::info("[rag] vectors added", {{"collection", collection}, {"count", chunks.size()}});
  return {};
}

// Texts stored with the chunks are indexed as they are; for bare vectors, a text stored
// earlier under the same ID joins the keyword index now.
void VectorStore::IndexTexts(std::string_view collection, const std::vector<ChunkView>& chunks) {
  Status read = db_->View([&](const ReadTxn& txn) -> Status {
    std::vector<BM25Index::ChunkText> texts;
    for (const auto& chunk : chunks) {
      std::string_view text;
      if (chunk.text) {
        text = *chunk.text;
      } else if (auto stored = txn.Get(keys::Chunk(collection, chunk.id)); stored && *stored) {
        text = **stored;
      }
      if (!text.empty()) texts.push_back({chunk.id, text});
    }
    bm25_.AddDocuments(collection, texts);  // while the stored texts are mapped
    return {};
  });
  if (!read) log::warn("[rag] failed to index chunk texts", {log::err(read.error())});
}

}  // namespace quenlo::rag
