// The keyword index: BM25 (k1 1.5, b 0.75) over the chunk texts of every collection, kept in
// memory and rebuilt from the store at start. Statistics (document count, average length,
// document frequencies) are over all indexed chunks of all collections; a search can be limited
// to one collection's chunks.
//
// Built as an inverted index: adding a chunk touches only its own tokens, and a query scores
// only the chunks that hold one of its tokens. The scores are exactly those of scoring every
// chunk with idf(t) = ln((N − df(t) + 0.5) / (df(t) + 0.5) + 1). Thread-safe: additions and
// removals are exclusive, searches shared.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quenlo::rag {

// Lower-cases the text, then splits it: each Han character is a token and so is each pair of
// neighbouring Han characters; runs of other letters and decimal digits are tokens; everything
// else separates. "Go语言教程2024" gives go, 语, 语言, 言, 言教, 教, 教程, 程, 2024.
std::vector<std::string> Tokenize(std::string_view text);

struct BM25Result {
  std::string ID;  // chunk ID
  double Score = 0;
};

class BM25Index {
 public:
  static constexpr double kK1 = 1.5;
  static constexpr double kB = 0.75;

  // Indexes the chunk's text. A chunk already indexed under the same collection and ID is
  // replaced.
  void AddDocument(std::string_view collection, std::string_view chunk_id, std::string_view text);
  // Takes a chunk out of the index and out of the statistics; unknown chunks are ignored.
  void RemoveDocument(std::string_view collection, std::string_view chunk_id);

  // The chunks scoring above 0 for the query, best first (earlier additions first among equal
  // scores), at most `max_results` (10 when 0 or less). With `collection`, only that
  // collection's chunks are ranked and counted towards the maximum.
  std::vector<BM25Result> Search(std::string_view query, int max_results,
                                 std::optional<std::string_view> collection = std::nullopt) const;

  // Chunks indexed now.
  size_t Size() const;

 private:
  struct Posting {
    uint32_t doc;
    uint32_t tf;
  };
  struct Doc {
    std::string collection;
    std::string id;
    std::vector<uint32_t> terms;  // distinct terms of the chunk, to undo its statistics
    uint32_t length = 0;          // number of tokens
    bool live = true;
  };

  uint32_t TermId(const std::string& token);
  void RemoveLocked(uint32_t doc);
  void CompactLocked();
  double Idf(uint32_t term) const;

  mutable std::shared_mutex mutex_;
  // All below guarded by mutex_.
  std::vector<Doc> docs_;                              // in order of addition, removed ones dead
  std::unordered_map<std::string, uint32_t> doc_ids_;  // collection + '\0' + chunk ID → doc
  std::unordered_map<std::string, uint32_t> term_ids_;
  std::vector<std::vector<Posting>> postings_;  // by term; may name dead docs
  std::vector<uint32_t> doc_freq_;              // by term, live docs only
  size_t live_docs_ = 0;
  uint64_t total_length_ = 0;  // sum of live docs' lengths
};

}  // namespace quenlo::rag
