// The document catalogue of the knowledge bases: one JSON record per uploaded document, kept
// in the vector store's key-value store under "docmeta:<collection>:<document ID>". Program-made
// document IDs hold the time of ingestion, so listing in key order lists oldest first.
// Thread-safe (every call is one transaction).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "rag/lmdb_store.h"

namespace quenlo::rag {

inline constexpr ErrorKind kDocumentMetaNotFound{"document meta not found"};

struct DocumentMeta {
  std::string ID;
  std::string Collection;
  std::string FileName;
  int64_t FileSize = 0;  // bytes of the decoded file
  std::string MimeType;  // as the window gave it, may be empty
  int64_t ChunkCount = 0;
  std::string IngestedAt;  // local time, RFC 3339 with seconds and offset
  std::map<std::string, std::string> Tags;  // never set by the program; left out when empty
  // The model that embedded the document; left out when unknown. Vectors of different models
  // are not comparable, so a change of model can be noticed from the catalogue.
  std::string EmbeddingModel;

  friend bool operator==(const DocumentMeta&, const DocumentMeta&) = default;
};

// JSON keys: id, collection, file_name, file_size, mime_type, chunk_count, ingested_at, tags,
// embedding_model.
void to_json(nlohmann::ordered_json& out, const DocumentMeta& meta);
void from_json(const nlohmann::ordered_json& in, DocumentMeta& meta);

class DocumentStore {
 public:
  explicit DocumentStore(LmdbStore& db) : db_(db) {}

  // Errors: "marshal document meta: …", "put document meta %q/%q: …".
  Status Put(const DocumentMeta& meta);
  // Any failure, a missing record included (kDocumentMetaNotFound): "get document meta %q/%q: …".
  Result<DocumentMeta> Get(std::string_view collection, std::string_view id);
  // Rewrites the record's embedding model in one transaction, so a record deleted meanwhile is
  // not brought back (kDocumentMetaNotFound). Error: "set embedding model of %q/%q: …".
  Status SetEmbeddingModel(std::string_view collection, std::string_view id, std::string_view model);
  // Every record of the collection in key order; unreadable records are logged and skipped.
  // Error: "list document meta for %q: …".
  Result<std::vector<DocumentMeta>> List(std::string_view collection);
  // A missing record is no error. Error: "delete document meta %q/%q: …".
  Status Delete(std::string_view collection, std::string_view id);

  // Grows with every change made through this object (after it is stored), so a copy of what
  // was listed can tell whether it is out of date. The program makes every catalogue change
  // through its one DocumentStore.
  uint64_t Revision() const { return revision_.load(std::memory_order_acquire); }

 private:
  void Changed() { revision_.fetch_add(1, std::memory_order_acq_rel); }

  LmdbStore& db_;
  std::atomic<uint64_t> revision_ = 0;
};

}  // namespace quenlo::rag
