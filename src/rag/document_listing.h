// The documents of a knowledge base as the knowledge page lists them: each catalogue record,
// marked when another model than the one in force embedded it (the page then offers to
// re-embed it). The mark is worked out at every listing and never stored, so the catalogue's
// records keep their form.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "rag/document_store.h"
#include "rag/knowledge_bases.h"

namespace quenlo::rag {

struct ListedDocument {
  DocumentMeta Meta;
  bool EmbeddingStale = false;  // see IsStaleEmbedding
};

// The record's JSON, with "embedding_stale": true added after its fields when stale.
void to_json(nlohmann::ordered_json& out, const ListedDocument& document);

// ListDocuments, each record marked against the embedder's model (none marked without an
// embedder). Errors as ListDocuments.
Result<std::vector<ListedDocument>> ListDocumentsMarked(const KnowledgeBase& kb, std::string_view collection);

}  // namespace quenlo::rag
