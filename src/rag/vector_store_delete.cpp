// Removing a collection, or one document's chunks, from the store and from both indexes.
#include "common/log.h"
#include "common/quote_text.h"
#include "rag/vector_store.h"

namespace quenlo::rag {
namespace {

// Deletes every key beginning with `prefix` (collected first, then deleted) and gives the part
// of each key after `id_from`, the length of the collection's own prefix.
Result<std::vector<std::string>> DeletePrefix(WriteTxn& txn, const std::string& prefix,
                                              size_t id_from) {
  std::vector<std::string> found;
  Status walked = txn.ScanPrefix(prefix, [&](std::string_view key, std::string_view) {
    // The key is copied because LMDB's own key memory may not outlive the next write in the
    // transaction.
    found.emplace_back(key);
    return true;
  });
  if (!walked) return fail(walked.error());
  for (auto& key : found) {
    if (auto deleted = txn.Delete(key); !deleted) return fail(deleted.error());
    // With `id_from` 0 the key stays whole, which suits callers that need only the number of keys
    // or the success.
    key.erase(0, id_from);
  }
  return found;
}

}  // namespace

Status VectorStore::DeleteCollection(std::string_view name) {
  if (auto record = GetCollectionMeta(name); !record) return fail(record.error());
  auto collection_mutex = CollectionLock(name);
  std::lock_guard hold(*collection_mutex);
  // Filled inside the transaction but used after it, since the keyword index is changed only once
  // the store's deletion has succeeded.
  std::vector<std::string> chunk_ids;
  Status deleted = db_->Update([&](WriteTxn& txn) -> Status {
    for (const auto& key : {keys::Collection(name), keys::Hnsw(name)}) {
      if (auto done = txn.Delete(key); !done) return wrap(done.error(), "delete key");
    }
    for (const auto& prefix : {keys::VectorPrefix(name), keys::ChunkMetaPrefix(name)}) {
      if (auto done = DeletePrefix(txn, prefix, 0); !done) return wrap(done.error(), "delete key");
    }
    std::string chunk_prefix = keys::ChunkPrefix(name);
    // The keyword index knows chunks by bare ID, so the collection's prefix is cut from these
    // keys.
    auto chunks = DeletePrefix(txn, chunk_prefix, chunk_prefix.size());
    if (!chunks) return wrap(chunks.error(), "delete key");
    chunk_ids = std::move(*chunks);
    return {};
  });
  // Returning here leaves both in-memory indexes untouched, still matching the store.
  if (!deleted) return wrap(deleted.error(), "delete collection " + quoteText(name));
  bm25_.RemoveDocuments(name, chunk_ids);
  {
    std::unique_lock lock(mu_);
    // Erasing drops only the map's reference; a search already holding the shared pointer finishes
    // on its own copy.
    if (auto index = indexes_.find(name); index != indexes_.end()) indexes_.erase(index);
    // The mutex being erased is still locked by `hold`. The local `collection_mutex` keeps it
    // alive, and being declared first, it is released after `hold` has unlocked.
    if (auto lock_entry = locks_.find(name); lock_entry != locks_.end()) locks_.erase(lock_entry);
  }
  db_->ReleaseMappedPages();  // the deletion walked every page of the collection
  log::info("[rag] collection deleted", {{"collection", name}});
  return {};
}

// Vectors go first and the record's count is read again inside the transaction, so the count
// stays true when additions run at the same time.
Status VectorStore::DeleteDocument(std::string_view collection, std::string_view document_id) {
  if (auto record = GetCollectionMeta(collection); !record) return fail(record.error());
  auto collection_mutex = CollectionLock(collection);
  std::lock_guard hold(*collection_mutex);
  // The same prefix selects store keys, behind each collection prefix, and the bare IDs of the
  // in-memory index further down.
  std::string doc_prefix = keys::DocumentChunkPrefix(document_id);
  int64_t deleted_vectors = 0;
  std::vector<std::string> chunk_ids;
  Status deleted = db_->Update([&](WriteTxn& txn) -> Status {
    auto vectors = DeletePrefix(txn, keys::VectorPrefix(collection) + doc_prefix, 0);
    if (!vectors) return wrap(vectors.error(), "delete vector key");
    std::string chunk_prefix = keys::ChunkPrefix(collection);
    auto chunks = DeletePrefix(txn, chunk_prefix + doc_prefix, chunk_prefix.size());
    if (!chunks) return wrap(chunks.error(), "delete chunk key");
    auto metas = DeletePrefix(txn, keys::ChunkMetaPrefix(collection) + doc_prefix, 0);
    if (!metas) return wrap(metas.error(), "delete chunk meta key");
    auto bytes = txn.Get(keys::Collection(collection));
    if (!bytes) return fail(bytes.error());
    // A collection deleted between the first check and the lock ends here, so the final Put cannot
    // bring its record back.
    if (!*bytes) return fail(kCollectionNotFound);
    auto record = DecodeCollectionRecord(**bytes);
    if (!record) return fail(record.error());
    deleted_vectors = static_cast<int64_t>(vectors->size());
    // Only vectors count, not texts or metadata: 10 stored and 3 deleted leave 7. A count lower
    // than the number deleted stops at 0.
    record->count = std::max<int64_t>(0, record->count - deleted_vectors);
    chunk_ids = std::move(*chunks);
    return txn.Put(keys::Collection(collection), EncodeCollectionRecord(*record));
  });
  if (!deleted) {
    return wrap(deleted.error(), fmt::format("delete document {} from {}", quoteText(document_id),
                                             quoteText(collection)));
  }
  // With no index loaded there is nothing to remove: a later load reads the store, where these
  // vectors are already gone.
  if (auto index = FindIndex(collection)) {
    index->RemoveIf([&](const std::string& id) { return id.starts_with(doc_prefix); });
  }
  // The IDs come from the text keys, as a chunk without text never entered the keyword index.
  bm25_.RemoveDocuments(collection, chunk_ids);
  db_->ReleaseMappedPages();
  log::info("[rag] document deleted",
            {{"collection", collection}, {"docID", document_id}, {"deleted", deleted_vectors}});
  return {};
}

}  // namespace quenlo::rag
