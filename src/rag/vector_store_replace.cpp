// Re-embedding in the store: reading a document's chunk texts, and replacing the vectors of one
// document or of the whole collection in one transaction each, with the in-memory copy
// following. Texts, metadata and the keyword index are never touched here.
#include <algorithm>
#include <unordered_map>

#include "common/log.h"
#include "common/quote_text.h"
#include "rag/vector_store.h"
#include "rag/vector_store_checks.h"

namespace quenlo::rag {
namespace {

// Reads the record inside the caller's transaction, so the checks and writes that follow rest on
// the same state. An absent record becomes kCollectionNotFound, distinct from a failed read.
Result<CollectionRecord> RecordIn(const ReadTxn& txn, std::string_view collection) {
  auto bytes = txn.Get(keys::Collection(collection));
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return fail(kCollectionNotFound);
  return DecodeCollectionRecord(**bytes);
}

// The chunk IDs of the vector keys beginning with `prefix` + `id_prefix`, in key order.
Result<std::vector<std::string>> StoredVectorIDs(const ReadTxn& txn, const std::string& prefix,
                                                 std::string_view id_prefix) {
  std::vector<std::string> ids;
  Status walked = txn.ScanPrefix(prefix + std::string(id_prefix), [&](std::string_view key, std::string_view) {
    // Only the collection's prefix is cut, so an ID keeps its `id_prefix` and compares equal to
    // the IDs callers pass in.
    ids.emplace_back(key.substr(prefix.size()));
    return true;
  });
  if (!walked) return fail(walked.error());
  return ids;
}

// Pairs `ids[i]` with `vectors[i]`, so both must be equally long and already checked. The
// collection record is left to the caller.
Status PutVectors(WriteTxn& txn, std::string_view collection, std::span<const std::string> ids,
                  std::span<const std::vector<double>> vectors) {
  for (size_t i = 0; i < ids.size(); ++i) {
    if (auto put = txn.Put(keys::Vector(collection, ids[i]), EncodeVector(vectors[i])); !put) {
      return wrap(put.error(), "store vector " + quoteText(ids[i]));
    }
  }
  return {};
}

// A refusal reads as one and keeps its kind; anything else is a failure of the store.
std::unexpected<Error> ReplaceFailed(const Error& error, const std::string& context) {
  for (const ErrorKind* kind : {&kCollectionNotFound, &kEmptyVector, &kDimensionMismatch,
                                &kDocumentNotStored, &kChunksChanged}) {
    if (error.is(*kind)) return wrap(error, context);
  }
  return wrap(error, context + ": lmdb update");
}

// Must run before anything else in both replacements, since the later loops use positions in `ids`
// to index `vectors`.
Status SameLength(std::span<const std::string> ids, std::span<const std::vector<double>> vectors) {
  if (ids.size() == vectors.size()) return {};
  return failf("ids ({}) and vectors ({}) must have the same length", ids.size(), vectors.size());
}

}  // namespace

// Replaces vectors only when `ids` names exactly the document's stored vectors, in whatever order.
// The in-memory index is overwritten after the transaction succeeds and under the same collection
// mutex, so no other write to the collection comes between the two.
Status VectorStore::ReplaceDocumentVectors(std::string_view collection, std::string_view document_id,
                                           std::span<const std::string> ids,
                                           std::span<const std::vector<double>> vectors) {
  if (auto same = SameLength(ids, vectors); !same) return same;
  auto collection_mutex = CollectionLock(collection);
  std::lock_guard hold(*collection_mutex);
  auto index = LoadIndexHeld(collection);  // before the write, so it holds the old vectors to replace
  if (!index) {
    if (index.error().is(kCollectionNotFound)) return fail(index.error());
    return wrap(index.error(), "load index");
  }
  // A sorted copy is compared with the stored IDs, which come in key order; `ids` itself must keep
  // its order to stay paired with `vectors`. Given b, a matches stored a, b, while a, a, b does
  // not, so a repeated ID is refused as well.
  std::vector<std::string> given(ids.begin(), ids.end());
  std::ranges::sort(given);
  Status replaced = db_->Update([&](WriteTxn& txn) -> Status {
    auto record = RecordIn(txn, collection);
    if (!record) return fail(record.error());
    auto stored = StoredVectorIDs(txn, keys::VectorPrefix(collection), keys::DocumentChunkPrefix(document_id));
    if (!stored) return fail(stored.error());
    // Tested before the comparison, so an empty `ids` for a document without vectors is refused
    // instead of passing as an equal, empty list.
    if (stored->empty()) return fail(kDocumentNotStored);
    // A chunk added or removed since the caller read the document ends here, before any vector is
    // written.
    if (*stored != given) return fail(kChunksChanged);
    // The collection's current dimension applies, as other documents keep their vectors. Only
    // existing keys are overwritten, so the record's count needs no update.
    auto dim = CheckDimensions(record->dim, vectors.size(), [&](size_t i) { return std::span(vectors[i]); });
    if (!dim) return fail(dim.error());
    return PutVectors(txn, collection, ids, vectors);
  });
  if (!replaced) {
    return ReplaceFailed(replaced.error(), fmt::format("replace vectors of {} in {}",
                                                       quoteText(document_id), quoteText(collection)));
  }
  (*index)->Overwrite(ids, vectors);
  log::info("[rag] document vectors replaced",
            {{"collection", collection}, {"docID", document_id}, {"count", ids.size()}});
  return {};
}

// Unlike the replacement of one document, this may change the collection's dimension, which is why
// every stored vector must get a new one in the same transaction.
Status VectorStore::ReplaceAllVectors(std::string_view collection, std::span<const std::string> ids,
                                      std::span<const std::vector<double>> vectors) {
  if (auto same = SameLength(ids, vectors); !same) return same;
  std::unordered_map<std::string_view, size_t> fresh;  // chunk ID → its place in `vectors`
  // `emplace` keeps the first place of a repeated ID, so its later vectors are ignored, though
  // they still pass through the dimension check. The keys are views into `ids`.
  for (size_t i = 0; i < ids.size(); ++i) fresh.emplace(ids[i], i);
  auto collection_mutex = CollectionLock(collection);
  std::lock_guard hold(*collection_mutex);
  int32_t new_dim = 0;
  size_t replaced_count = 0;
  Status replaced = db_->Update([&](WriteTxn& txn) -> Status {
    auto record = RecordIn(txn, collection);
    if (!record) return fail(record.error());
    // Passing 0 instead of the recorded dimension lets the first new vector set it: lengths 1024,
    // 1024, 768 are refused at index 2, whatever the collection had before. With no vectors the
    // result is 0, which gets through only if the collection stores none.
    auto dim = CheckDimensions(0, vectors.size(), [&](size_t i) { return std::span(vectors[i]); });
    if (!dim) return fail(dim.error());
    new_dim = *dim;
    auto stored = StoredVectorIDs(txn, keys::VectorPrefix(collection), "");
    if (!stored) return fail(stored.error());
    replaced_count = stored->size();
    // The stored IDs drive the loop, so a given ID that is not stored is skipped, not added. With
    // a, b stored and a, b, c given, two vectors are written and `replaced_count` is 2.
    for (const auto& id : *stored) {
      auto found = fresh.find(id);
      if (found == fresh.end()) {
        return std::unexpected(
            Error(fmt::format("{}: no new vector for {}", kChunksChanged.name, quoteText(id)), &kChunksChanged));
      }
      auto put = txn.Put(keys::Vector(collection, id), EncodeVector(vectors[found->second]));
      if (!put) return wrap(put.error(), "store vector " + quoteText(id));
    }
    // The count carries over because only existing keys were rewritten; the dimension goes in with
    // the vectors so that the two never disagree.
    return txn.Put(keys::Collection(collection), EncodeCollectionRecord({new_dim, record->count}));
  });
  if (!replaced) return ReplaceFailed(replaced.error(), "replace every vector of " + quoteText(collection));
  // Dropped, not overwritten in place: the index lays its rows out by its old dimension, and
  // vectors of another length would not fit them.
  DropIndexHeld(collection);
  log::info("[rag] collection vectors replaced",
            {{"collection", collection}, {"dim", new_dim}, {"count", replaced_count}});
  return {};
}

// The caller holds the collection's mutex; `mu_` is taken here for the map alone. A collection
// without a loaded index is left as it is.
void VectorStore::DropIndexHeld(std::string_view name) {
  std::unique_lock lock(mu_);
  if (auto index = indexes_.find(name); index != indexes_.end()) indexes_.erase(index);
}

// Reads in one view without the collection mutex. The collection record is not consulted, so an
// unknown document or collection gives an empty list, not an error.
Result<std::vector<StoredChunk>> VectorStore::DocumentChunks(std::string_view collection,
                                                             std::string_view document_id) {
  const std::string prefix = keys::ChunkPrefix(collection);
  std::vector<StoredChunk> chunks;
  Status read = db_->View([&](const ReadTxn& txn) -> Status {
    return txn.ScanPrefix(prefix + keys::DocumentChunkPrefix(document_id),
                          [&](std::string_view key, std::string_view text) {
                            // Key and text are copied into strings so the result can outlive the
                            // read transaction.
                            chunks.push_back({std::string(key.substr(prefix.size())), std::string(text)});
                            return true;
                          });
  });
  if (!read) {
    return wrap(read.error(), fmt::format("read chunks of {} in {}", quoteText(document_id), quoteText(collection)));
  }
  return chunks;
}

// A result of 0 means that no vector has fixed the dimension yet.
Result<int32_t> VectorStore::CollectionDim(std::string_view collection) {
  auto record = GetCollectionMeta(collection);
  if (!record) return fail(record.error());
  return record->dim;
}

}  // namespace quenlo::rag
