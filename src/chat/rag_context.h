// The knowledge-base reference text put in front of the user's question: numbered hits with
// their source, fenced so the model treats them as material rather than instructions.
#pragma once

#include <string>
#include <vector>

#include "rag/hybrid_search.h"

namespace quenlo::chat {

// Empty for no hits.
std::string buildRAGContext(const std::vector<rag::HybridSearchResult>& hits);

}  // namespace quenlo::chat
