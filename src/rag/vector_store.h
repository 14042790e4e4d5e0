// The knowledge bases ("collections") on disk and their nearest-neighbour search. Each
// collection is a named set of chunk vectors of one dimension, with the chunks' texts and
// metadata beside them (key layout in key_layout.h). Searches are exact: every stored vector
// of the collection is scored, from an in-memory copy loaded once per run. The keyword index of
// all chunk texts lives here too, so that hybrid search sees the same chunks.
//
// Thread-safe. Lock order: a collection's mutex (held by writers of that collection and by
// the first load of its vectors), then `mu_`, then an index's own lock. Searches take no
// collection mutex, so they run in parallel with each other.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "rag/bm25.h"
#include "rag/collection.h"
#include "rag/hybrid_search.h"
#include "rag/key_layout.h"
#include "rag/lmdb_store.h"
#include "rag/vector_store_index.h"

namespace quenlo::rag {

struct SearchResult {
  std::string ID;  // chunk ID
  double Score = 0;
  std::string ChunkContent;  // empty when the text is not stored
  ChunkMetadata Metadata;    // empty when none is stored
};

// One chunk of a document, stored with AddChunks: its vector, text and metadata together.
struct ChunkRecord {
  std::string ID;
  std::vector<double> Vector;
  std::string Text;
  ChunkMetadata Metadata;  // not stored when empty
};

// Documents by ID; a vector search can be told to pass over their chunks.
using DocumentIDs = std::set<std::string, std::less<>>;

// A stored chunk's ID and text.
struct StoredChunk {
  std::string ID;
  std::string Text;
};

class VectorStore {
 public:
  // Opens the store in `folder` (empty: a store for this run only) and rebuilds the keyword
  // index from the stored chunk texts.
  static Result<std::unique_ptr<VectorStore>> Open(const std::filesystem::path& folder);
  ~VectorStore();

  // Creates an empty collection; the name is trimmed and checked first. A second creation fails
  // with "create collection %q: collection already exists" (kCollectionExists).
  Status CreateCollection(std::string_view name, int32_t dim);

  // Stores vectors under the given chunk IDs (parallel lists). The collection's first vectors
  // fix its dimension; every vector must be non-empty (kEmptyVector) and of that dimension
  // (kDimensionMismatch). All or nothing. Texts already stored for these IDs join the keyword
  // index.
  Status AddVectors(std::string_view collection, std::span<const std::string> ids,
                    std::span<const std::vector<double>> vectors);

  // Stores each chunk's vector, text and metadata in one transaction, with the rules of
  // AddVectors, then indexes the texts. Ingestion stores a document batch by batch this way.
  Status AddChunks(std::string_view collection, std::span<const ChunkRecord> chunks);

  // New vectors for one document's chunks, all in one transaction: `ids` must be exactly the
  // document's stored vectors (kDocumentNotStored when it has none, kChunksChanged otherwise),
  // each vector of the collection's dimension (kEmptyVector, kDimensionMismatch). Texts,
  // metadata, the keyword index and the count stay as they are; searches see either every old
  // vector of the document or every new one.
  Status ReplaceDocumentVectors(std::string_view collection, std::string_view document_id,
                                std::span<const std::string> ids,
                                std::span<const std::vector<double>> vectors);
  // New vectors for the whole collection and the dimension they fix, in one transaction. Every
  // stored vector must get a new one (kChunksChanged otherwise); new vectors for chunks no
  // longer stored are dropped. This is how a collection changes its dimension without ever
  // holding vectors of two.
  Status ReplaceAllVectors(std::string_view collection, std::span<const std::string> ids,
                           std::span<const std::vector<double>> vectors);
  // One document's chunk IDs and texts, in chunk order.
  Result<std::vector<StoredChunk>> DocumentChunks(std::string_view collection,
                                                  std::string_view document_id);
  // The collection's dimension; 0 until its first vectors fix it.
  Result<int32_t> CollectionDim(std::string_view collection);

  // The k most similar chunks by cosine (k < 1: 10), highest first, with texts and metadata;
  // chunks of `skip_documents` take no part. A query of norm 0 finds nothing; an empty one is
  // kEmptyVector, one of another length kDimensionMismatch.
  Result<std::vector<SearchResult>> Search(std::string_view collection,
                                           std::span<const double> query, int k,
                                           const DocumentIDs& skip_documents = {});
  // Search, keeping the results scoring at least `min_score`.
  Result<std::vector<SearchResult>> SearchWithThreshold(std::string_view collection,
                                                        std::span<const double> query, int k,
                                                        double min_score,
                                                        const DocumentIDs& skip_documents = {});

  // Vector and keyword rankings of the collection fused, neighbours merged, at most k results
  // (k < 1: 10). Chunks of `vector_skip` are left out of the vector ranking only (their
  // vectors are not comparable with the query's), so they can still be found by keyword. A
  // failed vector side is returned only when no keyword hit took part.
  Result<std::vector<HybridSearchResult>> HybridSearch(std::string_view collection,
                                                       std::span<const double> query_vector,
                                                       std::string_view query_text, int k,
                                                       double min_score,
                                                       const DocumentIDs& vector_skip = {});

  // Removes the collection's record, vectors, chunk texts and metadata (not its catalogue).
  Status DeleteCollection(std::string_view name);
  // Removes every vector, text and metadata entry of chunks "<document ID>_…" of the collection.
  Status DeleteDocument(std::string_view collection, std::string_view document_id);

  // Every collection in name order.
  Result<std::vector<CollectionInfo>> ListCollections();

  // The key-value store, shared with the document catalogue.
  LmdbStore& DB() { return *db_; }

  // Drops the in-memory indexes and closes the store.
  Status Close();

 private:
  explicit VectorStore(std::unique_ptr<LmdbStore> db);
  Result<CollectionRecord> GetCollectionMeta(std::string_view name);
  std::shared_ptr<std::mutex> CollectionLock(std::string_view name);
  std::shared_ptr<MemIndex> FindIndex(std::string_view name);
  // Loads the index unless loaded; the caller holds the collection's mutex.
  Result<std::shared_ptr<MemIndex>> LoadIndexHeld(std::string_view name);
  Result<std::shared_ptr<MemIndex>> GetOrLoadIndex(std::string_view name);
  // Forgets the in-memory copy, so the next search loads it again; the caller holds the
  // collection's mutex.
  void DropIndexHeld(std::string_view name);
  struct ChunkView;
  Status StoreChunks(std::string_view collection, const std::vector<ChunkView>& chunks);
  void IndexTexts(std::string_view collection, const std::vector<ChunkView>& chunks);
  Result<std::string> LoadChunkContent(std::string_view collection, std::string_view chunk_id);
  Result<ChunkMetadata> LoadChunkMeta(std::string_view collection, std::string_view chunk_id);
  void RebuildBM25Index();

  std::unique_ptr<LmdbStore> db_;
  BM25Index bm25_;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<MemIndex>, std::less<>> indexes_;  // guarded by mu_
};

}  // namespace quenlo::rag
