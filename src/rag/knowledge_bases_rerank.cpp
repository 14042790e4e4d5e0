/*
 * Sends the text of the hybrid hits to the engine's reranker and rebuilds the list from the
 * indexes it returns, falling back to the incoming order whenever that yields nothing usable.
 */
#include "rag/knowledge_bases_rerank.h"

#include <chrono>

#include "common/log.h"
#include "llm/client.h"

namespace quenlo::rag {

std::vector<HybridSearchResult> RerankHits(const Context& ctx, const llm::Client& client,
                                           const std::string& reranker_model, std::string_view query,
                                           std::vector<HybridSearchResult> hits, int64_t top_n) {
  if (reranker_model.empty() || hits.empty()) return hits;
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> texts;
  texts.reserve(hits.size());
  // Same order as `hits`, so an index in the answer is also an index into `hits`.
  for (const auto& hit : hits) texts.push_back(hit.ChunkContent);
  auto ranked = client.Rerank(ctx, std::string(query), texts, top_n < 1 ? kDefaultRerankTopN : top_n, reranker_model);
  if (!ranked) {
    log::warn("[rag] rerank failed, fallback to hybrid results", {log::err(ranked.error()), {"before", hits.size()}});
    return hits;
  }
  std::vector<HybridSearchResult> reordered;
  for (const auto& result : *ranked) {
    // An index outside the list is dropped: with 3 hits, answers 2, 0, 7 give hits 2 and 0. Hits
    // are copied, not moved, because `hits` must stay whole for the fallback below.
    if (result.index >= 0 && static_cast<size_t>(result.index) < hits.size()) reordered.push_back(hits[result.index]);
  }
  if (reordered.empty()) return hits;
  log::info("[rag] rerank success", {{"before", hits.size()},
                                     {"after", reordered.size()},
                                     {"elapsed", std::chrono::steady_clock::now() - started}});
  return reordered;
}

}  // namespace quenlo::rag
