// Hybrid retrieval: vector hits and keyword hits of one collection fused by reciprocal rank,
// then neighbouring chunks merged.
#include "rag/hybrid_search.h"

#include <algorithm>
#include <unordered_map>

#include "rag/vector_store.h"

namespace quenlo::rag {
namespace {

// Keyword hits worth fusing: those within kKeywordCut of the best one.
std::vector<BM25Result> StrongKeywordHits(std::vector<BM25Result> hits) {
  if (hits.empty()) return hits;
  // Takes the first hit as the best one, so the input has to be ranked. With a best score of 8 the
  // floor is 0.8: a hit at 0.9 stays, one at 0.7 goes.
  double floor = kKeywordCut * hits.front().Score;
  std::erase_if(hits, [&](const BM25Result& hit) { return hit.Score < floor; });
  return hits;
}

constexpr int64_t kMaxChunkNumber = 100'000'000'000'000'000;  // more digits would overflow

// The top rank gives 1/61, about 0.0164, and the next 1/62. A chunk third in both rankings gets
// 2/63, about 0.0317, and so beats one that leads a single ranking.
double RankShare(size_t rank_from_zero) {
  return 1.0 / (static_cast<double>(rank_from_zero + 1) + kRankOffset);
}

}  // namespace

// "report_v2_7" gives "report_v2" and 7, because only the last underscore separates.
ChunkInfo ParseChunkID(std::string_view id) {
  size_t underscore = id.rfind('_');
  if (underscore == std::string_view::npos) return {std::string(id), 0};
  int64_t number = 0;
  for (char c : id.substr(underscore + 1)) {
    if (c < '0' || c > '9' || number > kMaxChunkNumber) break;
    number = number * 10 + (c - '0');
  }
  return {std::string(id.substr(0, underscore)), number};
}

std::vector<HybridSearchResult> MergeAdjacentChunks(std::vector<HybridSearchResult> results) {
  if (results.size() < 2) return results;
  std::vector<ChunkInfo> infos;
  infos.reserve(results.size());
  for (const auto& r : results) infos.push_back(ParseChunkID(r.ID));
  std::vector<bool> merged(results.size(), false);
  for (size_t j = 1; j < results.size(); ++j) {
    size_t k = j;  // the nearest earlier result still standing
    while (k > 0 && merged[k - 1]) --k;
    if (k == 0) continue;
    --k;
    // infos[k] keeps its own number after a merge: chunk 3 takes in chunk 4 ranked below it, but a
    // later chunk 5 is still compared with 3 and stays separate. An ID with an empty document part
    // is never joined.
    if (!infos[j].docID.empty() && infos[j].docID == infos[k].docID &&
        infos[j].chunkIdx == infos[k].chunkIdx + 1) {
      results[k].ChunkContent += '\n';
      results[k].ChunkContent += results[j].ChunkContent;
      results[k].Score += kMergeShare * results[j].Score;
      merged[j] = true;
    }
  }
  std::vector<HybridSearchResult> kept;
  for (size_t i = 0; i < results.size(); ++i) {
    if (!merged[i]) kept.push_back(std::move(results[i]));
  }
  return kept;
}

Result<std::vector<HybridSearchResult>> VectorStore::HybridSearch(
    std::string_view collection, std::span<const double> query_vector, std::string_view query_text,
    int k, double min_score, const DocumentIDs& vector_skip) {
  if (k <= 0) k = 10;
  auto vector_hits = SearchWithThreshold(collection, query_vector, 2 * k, min_score, vector_skip);
  // Only this collection's live chunks compete for the keyword places.
  auto keyword_hits = StrongKeywordHits(bm25_.Search(query_text, 2 * k, collection));

  std::vector<HybridSearchResult> fused;
  std::unordered_map<std::string, size_t> position;  // chunk ID → entry of `fused`
  if (vector_hits) {
    for (size_t r = 0; r < vector_hits->size(); ++r) {
      auto& hit = (*vector_hits)[r];
      position.emplace(hit.ID, fused.size());
      fused.push_back({hit.ID, RankShare(r), hit.Score, 0, std::move(hit.ChunkContent),
                       std::move(hit.Metadata)});
    }
  }
  bool keyword_part = false;
  for (size_t r = 0; r < keyword_hits.size(); ++r) {
    const auto& hit = keyword_hits[r];
    auto known = position.find(hit.ID);
    if (known == position.end()) {
      auto content = LoadChunkContent(collection, hit.ID);
      if (!content) continue;  // its text is gone: the chunk no longer exists
      known = position.emplace(hit.ID, fused.size()).first;
      fused.push_back({hit.ID, 0, 0, 0, std::move(*content),
                       LoadChunkMeta(collection, hit.ID).value_or(ChunkMetadata{})});
    }
    // r counts skipped hits too, so a hit whose text is gone does not lift the ones behind it.
    fused[known->second].Score += RankShare(r);
    fused[known->second].BM25Score = hit.Score;
    keyword_part = true;
  }
  // A failed vector search is tolerated while at least one keyword hit was usable; two searches
  // that merely find nothing give an empty list.
  if (!vector_hits && !keyword_part) return fail(vector_hits.error());

  // On equal scores the order of insertion stands, which puts vector hits before chunks found by
  // keyword alone.
  std::stable_sort(fused.begin(), fused.end(),
                   [](const auto& a, const auto& b) { return a.Score > b.Score; });
  // Merging needs the ranked order and runs before the cut to k, so a chunk ranked below k can
  // still join its predecessor, and a freed place is filled from behind.
  auto results = MergeAdjacentChunks(std::move(fused));
  if (results.size() > static_cast<size_t>(k)) results.resize(k);
  return results;
}

}  // namespace quenlo::rag
