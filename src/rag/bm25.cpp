// The BM25 keyword index as an inverted index with incrementally kept statistics.
#include "rag/bm25.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace quenlo::rag {
namespace {

std::string DocKey(std::string_view collection, std::string_view chunk_id) {
  std::string key(collection);
  key.push_back('\0');  // collection names hold no NUL, so the pair is unambiguous
  key.append(chunk_id);
  return key;
}

}  // namespace

uint32_t BM25Index::TermId(const std::string& token) {
  auto [found, added] = term_ids_.try_emplace(token, static_cast<uint32_t>(postings_.size()));
  if (added) {
    postings_.emplace_back();
    doc_freq_.push_back(0);
  }
  return found->second;
}

void BM25Index::AddDocument(std::string_view collection, std::string_view chunk_id,
                            std::string_view text) {
  std::vector<std::string> tokens = Tokenize(text);
  const auto length = static_cast<uint32_t>(tokens.size());
  std::sort(tokens.begin(), tokens.end());  // equal tokens side by side: counting needs no map

  std::unique_lock lock(mutex_);
  std::string key = DocKey(collection, chunk_id);
  if (auto old = doc_ids_.find(key); old != doc_ids_.end()) RemoveLocked(old->second);
  auto doc = static_cast<uint32_t>(docs_.size());
  Doc entry{std::string(collection), std::string(chunk_id), {}, length};
  for (size_t run = 0; run < tokens.size();) {
    size_t end = run + 1;
    while (end < tokens.size() && tokens[end] == tokens[run]) ++end;
    uint32_t term = TermId(tokens[run]);
    postings_[term].push_back({doc, static_cast<uint32_t>(end - run)});
    ++doc_freq_[term];
    entry.terms.push_back(term);
    run = end;
  }
  docs_.push_back(std::move(entry));
  doc_ids_.emplace(std::move(key), doc);
  ++live_docs_;
  total_length_ += docs_.back().length;
}

void BM25Index::RemoveDocument(std::string_view collection, std::string_view chunk_id) {
  std::unique_lock lock(mutex_);
  auto found = doc_ids_.find(DocKey(collection, chunk_id));
  if (found == doc_ids_.end()) return;
  RemoveLocked(found->second);
  // Dead entries only cost time in postings walks; sweep them once they are the majority.
  if (docs_.size() - live_docs_ > live_docs_) CompactLocked();
}

void BM25Index::RemoveLocked(uint32_t doc) {
  Doc& entry = docs_[doc];
  for (uint32_t term : entry.terms) --doc_freq_[term];
  total_length_ -= entry.length;
  --live_docs_;
  entry.live = false;
  entry.terms = {};
  doc_ids_.erase(DocKey(entry.collection, entry.id));
}

void BM25Index::CompactLocked() {
  std::vector<uint32_t> renumbered(docs_.size(), UINT32_MAX);
  std::vector<Doc> live;
  live.reserve(live_docs_);
  for (uint32_t doc = 0; doc < docs_.size(); ++doc) {
    if (!docs_[doc].live) continue;
    renumbered[doc] = static_cast<uint32_t>(live.size());
    doc_ids_[DocKey(docs_[doc].collection, docs_[doc].id)] = renumbered[doc];
    live.push_back(std::move(docs_[doc]));
  }
  docs_ = std::move(live);
  for (auto& list : postings_) {
    std::erase_if(list, [&](const Posting& p) { return renumbered[p.doc] == UINT32_MAX; });
    for (auto& p : list) p.doc = renumbered[p.doc];
  }
}

double BM25Index::Idf(uint32_t term) const {
  double n = static_cast<double>(live_docs_);
  double df = doc_freq_[term];
  return std::log((n - df + 0.5) / (df + 0.5) + 1);
}

std::vector<BM25Result> BM25Index::Search(std::string_view query, int max_results,
                                          std::optional<std::string_view> collection) const {
  std::vector<std::string> tokens = Tokenize(query);
  std::shared_lock lock(mutex_);
  if (live_docs_ == 0) return {};
  double avg_length = static_cast<double>(total_length_) / static_cast<double>(live_docs_);
  // Each chunk's score is summed over the query's tokens in query order, as a full scan would.
  std::vector<double> scores(docs_.size(), 0.0);
  std::vector<uint32_t> touched;
  for (const auto& token : tokens) {
    auto term = term_ids_.find(token);
    if (term == term_ids_.end() || doc_freq_[term->second] == 0) continue;
    double idf = Idf(term->second);
    for (const Posting& p : postings_[term->second]) {
      const Doc& doc = docs_[p.doc];
      if (!doc.live || (collection && doc.collection != *collection)) continue;
      double tf = p.tf;
      double dl = doc.length;
      double part = idf * tf * (kK1 + 1) / (tf + kK1 * (1 - kB + kB * dl / avg_length));
      if (scores[p.doc] == 0) touched.push_back(p.doc);
      scores[p.doc] += part;
    }
  }
  size_t limit = max_results <= 0 ? 10 : static_cast<size_t>(max_results);
  limit = std::min(limit, touched.size());
  std::partial_sort(touched.begin(), touched.begin() + limit, touched.end(),
                    [&](uint32_t a, uint32_t b) {
                      return scores[a] > scores[b] || (scores[a] == scores[b] && a < b);
                    });
  std::vector<BM25Result> results;
  results.reserve(limit);
  for (size_t i = 0; i < limit; ++i) results.push_back({docs_[touched[i]].id, scores[touched[i]]});
  return results;
}

size_t BM25Index::Size() const {
  std::shared_lock lock(mutex_);
  return live_docs_;
}

}  // namespace quenlo::rag
