// The keyword index: BM25 (k1 1.5, b 0.75) over the chunk texts of every collection, kept in
// memory and rebuilt from the store at start. Statistics (document count, average length,
// document frequencies) are over all indexed chunks of all collections; a search can be limited
// to one collection's chunks.
//
// Built as an inverted index: adding a chunk touches only its own tokens, and a query scores
// only the chunks that hold one of its tokens. The scores are exactly those of scoring every
// chunk with idf(t) = ln((N − df(t) + 0.5) / (df(t) + 0.5) + 1). A search walks the postings
// of its rarest terms in full and only looks up the others for the chunks that can still reach
// the results (MaxScore), so common words in a query cost little. Memory goes by the text
// indexed, so it is kept compact: postings as variable-length gaps (posting_lists.h), terms and
// chunk IDs end to end in one buffer each (term_table.h). Thread-safe: additions and removals
// are exclusive, searches shared.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rag/chunk_term_counts.h"
#include "rag/posting_lists.h"
#include "rag/term_table.h"

namespace quenlo::rag {

// Lower-cases the text, then splits it: each Han character is a token and so is each pair of
// neighbouring Han characters; runs of other letters and decimal digits are tokens; everything
// else separates. "Go语言教程2024" gives go, 语, 语言, 言, 言教, 教, 教程, 程, 2024.
std::vector<std::string> Tokenize(std::string_view text);
// The same tokens, handed to `visit` one by one as views that are valid during the call.
void ForEachToken(std::string_view text, const std::function<void(std::string_view)>& visit);

struct BM25Result {
  std::string ID;  // chunk ID
  double Score = 0;
};

class BM25Index {
 public:
  static constexpr double kK1 = 1.5;
  static constexpr double kB = 0.75;

  struct ChunkText {
    std::string_view id;
    std::string_view text;
  };
  // Indexes the chunks' texts. A chunk already indexed under the same collection and ID is
  // replaced. Replacing or removing chunks counts the document frequencies again from the
  // postings, once per call: give them together.
  void AddDocuments(std::string_view collection, std::span<const ChunkText> chunks);
  void AddDocument(std::string_view collection, std::string_view chunk_id, std::string_view text);
  // Takes chunks out of the index and out of the statistics; unknown chunks are ignored.
  void RemoveDocuments(std::string_view collection, std::span<const std::string> chunk_ids);
  void RemoveDocument(std::string_view collection, std::string_view chunk_id);

  // The chunks scoring above 0 for the query, best first (earlier additions first among equal
  // scores), at most `max_results` (10 when 0 or less). With `collection`, only that
  // collection's chunks are ranked and counted towards the maximum.
  std::vector<BM25Result> Search(std::string_view query, int max_results,
                                 std::optional<std::string_view> collection = std::nullopt) const;

  // Chunks indexed now.
  size_t Size() const;
  // Bytes the index holds.
  size_t MemoryBytes() const;

 private:
  static constexpr uint32_t kRemoved = UINT32_MAX;  // doc_collection_ of a removed chunk
  friend class BM25Query;

  // Indexes one chunk; false when it replaced one.
  bool AddLocked(std::string_view collection, std::string_view chunk_id, std::string_view text);
  // Takes a chunk out of every statistic but the document frequencies.
  void MarkRemovedLocked(uint32_t doc);
  // Counts the document frequencies again after removals, compacting once the removed
  // chunks are the majority.
  void AfterRemovalsLocked();
  void RecountLocked();
  void CompactLocked();
  double Idf(uint32_t term) const;
  const std::vector<double>& LengthNorms() const;
  std::string_view ChunkID(uint32_t doc) const;

  mutable std::shared_mutex mutex_;
  // All below guarded by mutex_. Per chunk, in order of addition; removed ones stay until a
  // compaction, marked in doc_collection_.
  std::vector<uint32_t> doc_length_;      // number of tokens
  std::vector<uint32_t> doc_collection_;  // collection number, or kRemoved
  std::vector<uint32_t> doc_key_;         // number in doc_keys_
  TermTable doc_keys_;             // collection + '\0' + chunk ID
  std::vector<uint32_t> key_doc_;  // by key: its live chunk, or kRemoved
  TermTable terms_;
  TermTable collections_;
  PostingLists postings_;           // by term, in doc order; may name removed docs
  std::vector<uint32_t> doc_freq_;  // by term, live docs only
  size_t live_docs_ = 0;
  uint64_t total_length_ = 0;  // sum of live docs' lengths
  uint64_t changes_ = 0;       // counts additions and removals
  ChunkTermCounts chunk_terms_;  // of the chunk being added

  // k1 · (1 − b + b · length / average length) per doc, computed by the first search after a
  // change. Searches share mutex_, so they fill it under norms_mutex_; writers hold mutex_
  // exclusively and never touch it.
  mutable std::mutex norms_mutex_;
  mutable std::vector<double> length_norms_;
  mutable uint64_t norms_at_change_ = UINT64_MAX;
};

}  // namespace quenlo::rag
