// One keyword search, document at a time with MaxScore pruning: the query's terms are ordered
// by the most each can add to a score; once the results are full, the terms whose bounds
// together cannot lift a chunk past the weakest result only get looked up for chunks that hold
// one of the other terms. Scores are summed in query order, so they are exactly a full scan's.
#include <algorithm>
#include <limits>

#include "rag/bm25.h"
#include "rag/top_k.h"

namespace quenlo::rag {

class BM25Query {
 public:
  BM25Query(const BM25Index& index, const std::vector<double>& length_norms, uint32_t collection)
      : index_(index), norms_(length_norms), collection_(collection) {}

  std::vector<BM25Result> Run(const std::vector<std::string>& tokens, size_t limit) {
    Prepare(tokens);
    TopK best(limit);
    size_t essential = 0;  // terms_[essential..] are walked in full; the ones before only looked up
    for (;;) {
      uint32_t doc = NextDoc(essential);
      if (doc == kNone) break;
      std::optional<double> cutoff = best.Cutoff();
      if (!Wanted(doc)) {
        SkipDoc(doc, essential);
        continue;
      }
      if (!ScoreDoc(doc, essential, cutoff)) continue;
      best.Offer(doc, Sum());
      if (auto raised = best.Cutoff()) {
        while (essential < terms_.size() && !Exceeds(prefix_bounds_[essential], *raised)) ++essential;
      }
    }
    std::vector<BM25Result> results;
    for (const auto& [doc, score] : std::move(best).Sorted()) results.push_back({std::string(index_.ChunkID(doc)), score});
    return results;
  }

  static constexpr uint32_t kAny = std::numeric_limits<uint32_t>::max() - 1;

 private:
  static constexpr uint32_t kNone = PostingLists::kNoDoc;
  static constexpr size_t kUnknown = std::numeric_limits<size_t>::max();

  struct Term {
    PostingLists::Cursor postings;
    double idf;
    double bound = 0;  // the most this term adds to a score, for every time the query names it
    int named = 0;     // times the query names it
    double part = 0;   // what it adds to the chunk being scored, each time it is named
  };

  // A sum computed in another order may differ in its last bits; bounds are widened by far more.
  static bool Exceeds(double bound, double cutoff) { return bound * (1 + 1e-12) > cutoff; }

  void Prepare(const std::vector<std::string>& tokens) {
    std::vector<std::pair<uint32_t, size_t>> seen;  // term number → index into terms_
    for (const auto& token : tokens) {
      uint32_t term = index_.terms_.Find(token);
      if (term == TermTable::kMissing || index_.doc_freq_[term] == 0) {
        token_terms_.push_back(kUnknown);
        continue;
      }
      double idf = index_.Idf(term);
      auto known = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == term; });
      if (known == seen.end()) {
        known = seen.insert(seen.end(), {term, terms_.size()});
        terms_.push_back({index_.postings_.Read(term), idf});
      }
      terms_[known->second].bound += idf * (BM25Index::kK1 + 1);
      ++terms_[known->second].named;
      token_terms_.push_back(known->second);
    }
    // Weakest first: the prefix of terms that cannot make a result alone grows from the front.
    std::vector<size_t> order(terms_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return terms_[a].bound < terms_[b].bound; });
    std::vector<size_t> place(order.size());
    std::vector<Term> sorted;
    for (size_t i = 0; i < order.size(); ++i) {
      place[order[i]] = i;
      sorted.push_back(terms_[order[i]]);
    }
    terms_ = std::move(sorted);
    for (auto& t : token_terms_) {
      if (t != kUnknown) t = place[t];
    }
    double sum = 0;
    for (const auto& term : terms_) prefix_bounds_.push_back(sum += term.bound);
  }

  bool Wanted(uint32_t doc) const {
    uint32_t collection = index_.doc_collection_[doc];
    return collection != BM25Index::kRemoved && (collection_ == kAny || collection == collection_);
  }

  uint32_t NextDoc(size_t essential) const {
    uint32_t next = kNone;
    for (size_t i = essential; i < terms_.size(); ++i) {
      next = std::min(next, terms_[i].postings.Doc());  // a finished list's is kNoDoc
    }
    return next;
  }

  void SkipDoc(uint32_t doc, size_t essential) {
    for (size_t i = essential; i < terms_.size(); ++i) {
      if (terms_[i].postings.Doc() == doc) terms_[i].postings.Next();
    }
  }

  double Part(const Term& t, uint32_t tf, uint32_t doc) const {
    double freq = tf;
    return t.idf * freq * (BM25Index::kK1 + 1) / (freq + norms_[doc]);
  }

  // Fills every term's part for the chunk; false when the chunk cannot beat the cutoff.
  bool ScoreDoc(uint32_t doc, size_t essential, std::optional<double> cutoff) {
    double known = 0;
    for (size_t i = essential; i < terms_.size(); ++i) {
      Term& t = terms_[i];
      t.part = 0;
      if (t.postings.Doc() == doc) {
        t.part = Part(t, t.postings.Tf(), doc);
        known += t.part * t.named;
        t.postings.Next();
      }
    }
    for (size_t i = essential; i-- > 0;) {
      if (cutoff && !Exceeds(known + prefix_bounds_[i], *cutoff)) return false;
      Term& t = terms_[i];
      t.postings.SkipTo(doc);
      t.part = t.postings.Doc() == doc ? Part(t, t.postings.Tf(), doc) : 0;
      known += t.part * t.named;
    }
    return true;
  }

  // Summed as a full scan sums: over the query's tokens in their order, from 0.
  double Sum() const {
    double score = 0;
    for (size_t t : token_terms_) {
      if (t != kUnknown) score += terms_[t].part;
    }
    return score;
  }

  const BM25Index& index_;
  const std::vector<double>& norms_;
  uint32_t collection_;
  std::vector<Term> terms_;           // distinct known terms, weakest bound first
  std::vector<size_t> token_terms_;   // each query token's term, or kUnknown
  std::vector<double> prefix_bounds_;  // sum of the bounds of terms_[0..i]
};

std::vector<BM25Result> BM25Index::Search(std::string_view query, int max_results,
                                          std::optional<std::string_view> collection) const {
  std::vector<std::string> tokens = Tokenize(query);
  std::shared_lock lock(mutex_);
  if (live_docs_ == 0) return {};
  uint32_t wanted = BM25Query::kAny;
  if (collection) {
    wanted = collections_.Find(*collection);
    if (wanted == TermTable::kMissing) return {};
  }
  size_t limit = max_results <= 0 ? 10 : static_cast<size_t>(max_results);
  return BM25Query(*this, LengthNorms(), wanted).Run(tokens, limit);
}

size_t BM25Index::Size() const {
  std::shared_lock lock(mutex_);
  return live_docs_;
}

size_t BM25Index::MemoryBytes() const {
  std::shared_lock lock(mutex_);
  size_t per_doc = doc_length_.capacity() + doc_collection_.capacity() + doc_key_.capacity() + key_doc_.capacity();
  size_t per_term = doc_freq_.capacity();
  return (per_doc + per_term) * sizeof(uint32_t) + doc_keys_.MemoryBytes() + terms_.MemoryBytes() + collections_.MemoryBytes() +
         postings_.MemoryBytes() + length_norms_.capacity() * sizeof(double);
}

}  // namespace quenlo::rag
