// The knowledge-base chunks an answer was given as references, stored with the answer so the
// window can show what its [n] markers point to and the exports can carry them. Entry n - 1 is
// reference [n] of the reference block.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "rag/hybrid_search.h"

namespace quenlo::chat {

struct KnowledgeSource {
  std::string KnowledgeBase;  // the collection that was searched
  std::string DocumentID;
  std::string DocumentName;
  int64_t ChunkIndex = 0;  // of the first chunk, where neighbouring chunks were merged
  double Score = 0;        // the rank the search (or the reranker) gave it
  std::string Text;
};

std::vector<KnowledgeSource> knowledgeSourcesOf(std::string_view knowledgeBase,
                                                const std::vector<rag::HybridSearchResult>& hits);

void to_json(nlohmann::ordered_json& j, const KnowledgeSource& source);

// The stored form: a JSON array of objects with knowledge_base, document_id, document_name,
// chunk_index, score and text; the empty text for no sources.
std::string knowledgeSourcesJSON(const std::vector<KnowledgeSource>& sources);
// The stored form read back; entries that are not objects are skipped, and a text that is not
// a JSON array gives no sources.
std::vector<KnowledgeSource> parseKnowledgeSources(std::string_view stored);

}  // namespace quenlo::chat
