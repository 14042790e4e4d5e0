// Hybrid retrieval: the vector ranking and the keyword ranking of one collection fused by
// reciprocal rank (1 / (rank + 60) from each side), then neighbouring chunks of one document
// merged into one passage. VectorStore::HybridSearch runs it; the steps are here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rag/key_layout.h"

namespace quenlo::rag {

inline constexpr double kRankOffset = 60;
// Keyword hits scoring below this share of the best keyword hit take no part.
inline constexpr double kKeywordCut = 0.1;
// Share of a merged chunk's fused score added to the chunk it joins.
inline constexpr double kMergeShare = 0.5;

struct HybridSearchResult {
  std::string ID;          // chunk ID
  double Score = 0;        // fused score
  double VectorScore = 0;  // cosine score; 0 when the chunk was no vector hit
  double BM25Score = 0;    // 0 when the chunk was no keyword hit
  std::string ChunkContent;
  ChunkMetadata Metadata;  // source, doc_id, chunk_idx
};

struct ChunkInfo {
  std::string docID;
  int64_t chunkIdx = 0;
};

// Splits at the last "_": the document ID before it and the decimal digits after it (read up
// to the first non-digit; 0 when none). Without "_", the whole ID and 0.
ChunkInfo ParseChunkID(std::string_view id);

// Walks the ranked list once: a result that is the next chunk of the same document as the
// nearest earlier unmerged result is appended to it (text after a line feed, half its fused
// score added) and leaves the list. The list is not sorted again.
std::vector<HybridSearchResult> MergeAdjacentChunks(std::vector<HybridSearchResult> results);

}  // namespace quenlo::rag
