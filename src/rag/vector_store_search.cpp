// Vector search of one collection, and reading the chunk texts and metadata that go with hits.
#include <algorithm>
#include <cmath>

#include "common/log.h"
#include "rag/top_k.h"
#include "rag/vector_store.h"

namespace quenlo::rag {
namespace {

// Picks the chunk IDs "<document ID>_<number>" of the given documents.
MemIndex::Skip ChunksOf(const DocumentIDs& documents) {
  if (documents.empty()) return {};
  return [&documents](std::string_view chunk_id) {
    size_t underscore = chunk_id.rfind('_');
    return underscore != std::string::npos &&
           documents.contains(chunk_id.substr(0, underscore));
  };
}

// Scores the hits again from their stored vectors, then keeps the k best: the index's codes
// only pick the candidates. A hit whose vector is gone (deleted meanwhile) is dropped, and so
// is one that scores NaN (a stored vector that is not finite), as a search never ranks those.
std::vector<MemIndex::Hit> ExactTopK(const ReadTxn& txn, std::string_view collection,
                                     std::span<const double> query, int32_t dim,
                                     std::vector<MemIndex::Hit> hits, size_t k) {
  std::vector<double> vector;
  std::erase_if(hits, [&](MemIndex::Hit& hit) {
    auto stored = txn.Get(keys::Vector(collection, hit.id));
    vector.clear();
    if (!stored || !*stored || !DecodeVectorInto(**stored, dim, vector)) return true;
    hit.score = ExactScore(query, vector);
    return std::isnan(hit.score);
  });
  std::sort(hits.begin(), hits.end(), [](const MemIndex::Hit& a, const MemIndex::Hit& b) {
    return RanksAbove({a.pos, a.score}, {b.pos, b.score});
  });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

}  // namespace

Result<std::vector<SearchResult>> VectorStore::Search(std::string_view collection,
                                                      std::span<const double> query, int k,
                                                      const DocumentIDs& skip_documents) {
  if (query.empty()) return fail(kEmptyVector);
  auto record = GetCollectionMeta(collection);
  if (!record) return fail(record.error());
  if (query.size() != static_cast<size_t>(record->dim)) {
    return std::unexpected(Error(fmt::format("{}: query dim {}, expected {}",
                                             kDimensionMismatch.name, query.size(), record->dim),
                                 &kDimensionMismatch));
  }
  auto index = GetOrLoadIndex(collection);
  if (!index) return fail(index.error());
  if (k < 1) k = 10;
  auto hits = (*index)->Candidates(query, k, ChunksOf(skip_documents));
  Status rescored = db_->View([&](const ReadTxn& txn) -> Status {
    hits = ExactTopK(txn, collection, query, record->dim, std::move(hits), static_cast<size_t>(k));
    return {};
  });
  if (!rescored) return wrap(rescored.error(), "read stored vectors of the hits");

  std::vector<SearchResult> results;
  results.reserve(hits.size());
  for (auto& hit : hits) results.push_back({std::move(hit.id), hit.score, {}, {}});
  // Texts and metadata are extras: a missing or unreadable one leaves its field empty.
  (void)db_->View([&](const ReadTxn& txn) -> Status {
    for (auto& result : results) {
      if (auto text = txn.Get(keys::Chunk(collection, result.ID)); text && *text) {
        result.ChunkContent = **text;
      }
      auto meta = txn.Get(keys::ChunkMeta(collection, result.ID));
      if (meta && *meta && !(*meta)->empty()) {
        if (auto decoded = DecodeChunkMeta(**meta)) result.Metadata = std::move(*decoded);
      }
    }
    return {};
  });
  // Each stored vector or text read maps the pages around it too; over many searches that
  // would leave the whole store counted as the program's memory.
  db_->ReleaseMappedPages();
  log::debug("[rag] search complete",
             {{"collection", collection}, {"topK", k}, {"found", results.size()}});
  return results;
}

// Filters what Search returned, at most k results, so the list can be shorter or empty without
// being an error. A score equal to min_score stays.
Result<std::vector<SearchResult>> VectorStore::SearchWithThreshold(
    std::string_view collection, std::span<const double> query, int k, double min_score,
    const DocumentIDs& skip_documents) {
  auto results = Search(collection, query, k, skip_documents);
  if (!results) return results;
  std::erase_if(*results, [&](const SearchResult& r) { return r.Score < min_score; });
  return results;
}

Result<std::string> VectorStore::LoadChunkContent(std::string_view collection,
                                                  std::string_view chunk_id) {
  std::string content;
  Status read = db_->View([&](const ReadTxn& txn) -> Status {
    auto text = txn.Get(keys::Chunk(collection, chunk_id));
    if (!text) return fail(text.error());
    // Here a missing chunk is an error, whereas Search just leaves the text empty.
    if (!*text) return fail("chunk not found");
    content = **text;
    return {};
  });
  if (!read) return fail(read.error());
  return content;
}

Result<ChunkMetadata> VectorStore::LoadChunkMeta(std::string_view collection,
                                                 std::string_view chunk_id) {
  // Starts as the not-found error and is replaced only when a record exists. A decoding error
  // therefore reaches the caller through metadata, a failed read through the status of the View
  // call.
  Result<ChunkMetadata> metadata = fail("chunk metadata not found");
  Status read = db_->View([&](const ReadTxn& txn) -> Status {
    auto json = txn.Get(keys::ChunkMeta(collection, chunk_id));
    if (!json) return fail(json.error());
    if (*json) metadata = DecodeChunkMeta(**json);
    return {};
  });
  if (!read) return fail(read.error());
  return metadata;
}

// Fills the keyword index from every stored chunk text of every collection.
void VectorStore::RebuildBM25Index() {
  size_t count = 0;
  Status walked = db_->View([&](const ReadTxn& txn) -> Status {
    return txn.ScanPrefix(keys::kAllChunksPrefix, [&](std::string_view key, std::string_view text) {
      std::string_view rest = key.substr(keys::kAllChunksPrefix.size());
      // The first colon ends the collection name, so only the chunk ID may contain further colons:
      // "docs:a:b_3" gives "docs" and "a:b_3". Keys without a colon and empty texts are passed
      // over, and the scan goes on.
      size_t colon = rest.find(':');
      if (colon != std::string_view::npos && !text.empty()) {
        bm25_.AddDocument(rest.substr(0, colon), rest.substr(colon + 1), text);
        ++count;
      }
      return true;
    });
  });
  // A failed scan is only logged, and the chunks added before the failure stay in the keyword
  // index.
  if (!walked) {
    log::warn("[rag] failed to rebuild BM25 index", {log::err(walked.error())});
  } else if (count > 0) {
    log::info("[rag] BM25 index rebuilt from store", {{"count", count}});
  }
}

}  // namespace quenlo::rag
