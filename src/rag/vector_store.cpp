// Opening the store, collections, and the in-memory index of each collection's vectors.
#include "rag/vector_store.h"

#include "common/log.h"
#include "common/quote_text.h"
#include "common/utf8.h"

namespace quenlo::rag {

Result<std::unique_ptr<VectorStore>> VectorStore::Open(const std::filesystem::path& folder) {
  auto db = LmdbStore::Open(folder);
  if (!db) return wrap(db.error(), "open vector store");
  std::unique_ptr<VectorStore> store(new VectorStore(std::move(*db)));
  store->RebuildBM25Index();
  store->db_->ReleaseMappedPages();  // the rebuild read every chunk text through the map
  return store;
}

VectorStore::VectorStore(std::unique_ptr<LmdbStore> db) : db_(std::move(db)) {}

VectorStore::~VectorStore() { Close(); }

// Look-up and write share one transaction, so two calls for the same name cannot both find it
// free: LMDB runs one writer at a time.
Status VectorStore::CreateCollection(std::string_view name, int32_t dim) {
  auto checked = CheckCollectionName(name);
  if (!checked) return fail(checked.error());
  const std::string& trimmed = *checked;
  Status created = db_->Update([&](WriteTxn& txn) -> Status {
    auto existing = txn.Get(keys::Collection(trimmed));
    if (!existing) return fail(existing.error());
    if (*existing) return fail(kCollectionExists);
    // Counted in code points, not bytes, so a Chinese name may be as many characters long as a
    // Latin one.
    if (utf8::count_code_points(trimmed) > kMaxCollectionNameChars) return fail(kCollectionNameTooLong);
    return txn.Put(keys::Collection(trimmed), EncodeCollectionRecord({dim, 0}));
  });
  if (!created) return wrap(created.error(), "create collection " + quoteText(trimmed));
  log::info("[rag] collection created", {{"collection", trimmed}, {"dim", dim}});
  return {};
}

// The name is looked up as given, without the CheckCollectionName step of CreateCollection. A
// missing record gives kCollectionNotFound, told apart from a failed read or a record that cannot
// be decoded.
Result<CollectionRecord> VectorStore::GetCollectionMeta(std::string_view name) {
  CollectionRecord record;
  Status read = db_->View([&](const ReadTxn& txn) -> Status {
    auto bytes = txn.Get(keys::Collection(name));
    if (!bytes) return fail(bytes.error());
    if (!*bytes) return fail(kCollectionNotFound);
    auto decoded = DecodeCollectionRecord(**bytes);
    if (!decoded) return fail(decoded.error());
    record = *decoded;
    return {};
  });
  if (!read) return fail(read.error());
  return record;
}

Result<std::vector<CollectionInfo>> VectorStore::ListCollections() {
  std::vector<CollectionInfo> infos;
  Status walked = db_->View([&](const ReadTxn& txn) -> Status {
    return txn.ScanPrefix(keys::kCollectionPrefix,
                          [&](std::string_view key, std::string_view value) {
                            std::string name(key.substr(keys::kCollectionPrefix.size()));
                            auto record = DecodeCollectionRecord(value);
                            // A record that cannot be decoded is logged and left out, so one bad
                            // entry does not fail the whole list.
                            if (!record) {
                              log::warn("[rag] skipping malformed collection meta",
                                        {log::err(record.error()), {"collection", name}});
                            } else {
                              infos.push_back({std::move(name), record->dim, record->count});
                            }
                            return true;
                          });
  });
  if (!walked) return wrap(walked.error(), "list collections");
  return infos;
}

// Creates the mutex on first request, hence the exclusive lock, and returns it unlocked. Callers
// must lock it only after mu_ is released: LoadIndexHeld takes mu_ while the collection's mutex is
// held, so the reverse order could deadlock.
std::shared_ptr<std::mutex> VectorStore::CollectionLock(std::string_view name) {
  std::unique_lock lock(mu_);
  auto found = locks_.find(name);
  if (found == locks_.end()) {
    found = locks_.emplace(std::string(name), std::make_shared<std::mutex>()).first;
  }
  return found->second;
}

// The shared pointer keeps the index alive for its holder even after Close empties the map. A null
// result means the index is not loaded, not that the collection is missing.
std::shared_ptr<MemIndex> VectorStore::FindIndex(std::string_view name) {
  std::shared_lock lock(mu_);
  auto found = indexes_.find(name);
  return found == indexes_.end() ? nullptr : found->second;
}

// Loads the index on first use. The first look takes no collection mutex, so once the index is
// loaded callers do not wait for that collection's writers.
Result<std::shared_ptr<MemIndex>> VectorStore::GetOrLoadIndex(std::string_view name) {
  if (auto index = FindIndex(name)) return index;
  auto collection_mutex = CollectionLock(name);
  std::lock_guard hold(*collection_mutex);
  return LoadIndexHeld(name);
}

// Holding the collection's mutex keeps every writer of the collection out, so the vectors read
// here and those inserted by later writers neither overlap nor leave a gap.
Result<std::shared_ptr<MemIndex>> VectorStore::LoadIndexHeld(std::string_view name) {
  // Another thread may have loaded the index while this one waited for the mutex; looking again
  // avoids a second scan.
  if (auto index = FindIndex(name)) return index;
  auto record = GetCollectionMeta(name);
  if (!record) return fail(record.error());
  auto index = std::make_shared<MemIndex>(record->dim);
  std::string prefix = keys::VectorPrefix(name);
  std::vector<double> vector;
  Status walked = db_->View([&](const ReadTxn& txn) -> Status {
    return txn.ScanPrefix(prefix, [&](std::string_view key, std::string_view value) {
      // One buffer serves every row, so nothing of the previous vector may stay in it.
      vector.clear();
      if (auto decoded = DecodeVectorInto(value, record->dim, vector); !decoded) {
        log::warn("[rag] skipping malformed vector", {log::err(decoded.error()), {"key", key}});
      } else {
        index->Insert(std::string(key.substr(prefix.size())), vector);
      }
      return true;
    });
  });
  if (!walked) return wrap(walked.error(), "rebuild index from lmdb");
  db_->ReleaseMappedPages();
  // mu_ is taken only to publish the finished index, so look-ups of other collections go on during
  // the scan. A failed scan has returned before this, so no partial index is kept and the next
  // call tries again.
  std::unique_lock lock(mu_);
  indexes_.emplace(std::string(name), index);
  return index;
}

Status VectorStore::Close() {
  {
    // Scoped so that mu_ is released before the database closes.
    std::unique_lock lock(mu_);
    indexes_.clear();
    locks_.clear();
  }
  return db_->Close();
}

}  // namespace quenlo::rag
