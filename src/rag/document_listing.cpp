/*
 * Lists a collection's documents, working out for each record whether its embedding is stale, and
 * writes that mark to JSON only when it is set.
 */
#include "rag/document_listing.h"

#include "rag/stale_documents.h"

namespace quenlo::rag {

void to_json(nlohmann::ordered_json& out, const ListedDocument& document) {
  out = document.Meta;
  if (document.EmbeddingStale) out["embedding_stale"] = true;
}

Result<std::vector<ListedDocument>> ListDocumentsMarked(const KnowledgeBase& kb, std::string_view collection) {
  auto records = ListDocuments(kb, collection);
  if (!records) return std::unexpected(records.error());
  const std::string model = kb.embedder != nullptr ? kb.embedder->ModelName() : "";
  std::vector<ListedDocument> listed;
  listed.reserve(records->size());
  for (auto& record : *records) {
    // Worked out before the record is moved into the result, since IsStaleEmbedding needs it
    // whole.
    const bool stale = IsStaleEmbedding(record, model);
    listed.push_back({std::move(record), stale});
  }
  return listed;
}

}  // namespace quenlo::rag
