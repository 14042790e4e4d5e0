// Documents embedded by another model than the one now in force. Their vectors are not
// comparable with vectors of the model in force (even at the same dimension), so retrieval
// finds them by keyword only until they are re-embedded, and the knowledge page marks them.
// A document whose model is unknown (stored before models were recorded) is not stale: nothing
// says its vectors differ, and leaving them out would lose them for no known reason.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rag/document_store.h"
#include "rag/vector_store.h"

namespace quenlo::rag {

// Embedded by a known model other than `model`; never when `model` is unknown ("").
bool IsStaleEmbedding(const DocumentMeta& meta, std::string_view model);

// The IDs of the stale documents among `records`.
DocumentIDs StaleDocumentIDs(const std::vector<DocumentMeta>& records, std::string_view model);

// The stale documents of each collection for retrieval, which asks on every query: the set is
// worked out from the catalogue once and kept until the catalogue changes (a document added,
// deleted or re-embedded) or another model is in force. When a collection's set is worked out
// anew and differs from the one before, the log says once that those documents are searched
// by keyword only. Thread-safe.
class StaleDocuments {
 public:
  explicit StaleDocuments(std::shared_ptr<DocumentStore> documents) : documents_(std::move(documents)) {}

  // Never null. A catalogue that cannot be listed gives no stale documents (logged): retrieval
  // then compares every vector, as it did before models were recorded.
  std::shared_ptr<const DocumentIDs> Of(std::string_view collection, std::string_view model);

 private:
  struct Known {
    std::string model;
    uint64_t revision = 0;
    std::shared_ptr<const DocumentIDs> ids;
  };
  std::shared_ptr<const DocumentIDs> WorkOut(std::string_view collection, std::string_view model);

  std::shared_ptr<DocumentStore> documents_;
  std::mutex mutex_;
  std::map<std::string, Known, std::less<>> known_;  // by collection, guarded by mutex_
};

}  // namespace quenlo::rag
