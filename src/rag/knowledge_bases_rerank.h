// Optional reranking of knowledge-base hits by the engine. The engine reranks only in an
// instance started for it (a model section of the preset file with "reranking = 1"), addressed
// by its own model id; any other instance answers 501. With one model at a time, loading that
// instance would unload the chat model, so the reranker is never loaded from here: a reranker
// that is not running, refuses, or is slow leaves the hybrid order as it is, and the chat turn
// goes on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "rag/hybrid_search.h"

namespace quenlo::llm {
class Client;
}

namespace quenlo::rag {

inline constexpr int64_t kDefaultRerankTopN = 5;

// The hits in the reranker's order, at most `top_n` (5 when below 1). Unchanged when
// `reranker_model` is empty, when reranking fails (logged "[rag] rerank failed, fallback to
// hybrid results") or when no result names a hit. `ctx` carries the caller's deadline.
std::vector<HybridSearchResult> RerankHits(const Context& ctx, const llm::Client& client,
                                           const std::string& reranker_model, std::string_view query,
                                           std::vector<HybridSearchResult> hits, int64_t top_n);

}  // namespace quenlo::rag
