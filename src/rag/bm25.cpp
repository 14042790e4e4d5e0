// The BM25 keyword index as an inverted index with incrementally kept statistics, searched
// document at a time with MaxScore pruning.
#include "rag/bm25.h"

#include <algorithm>
#include <cmath>

#include "rag/top_k.h"

namespace quenlo::rag {
namespace {

std::string DocKey(std::string_view collection, std::string_view chunk_id) {
  std::string key(collection);
  key.push_back('\0');  // collection names hold no NUL, so the pair is unambiguous
  key.append(chunk_id);
  return key;
}

}  // namespace

void BM25Index::AddDocument(std::string_view collection, std::string_view chunk_id,
                            std::string_view text) {
  std::unique_lock lock(mutex_);
  std::string key = DocKey(collection, chunk_id);
  // The replaced chunk keeps its slot, marked as removed, and the new text gets a number at the
  // end. It therefore counts as a later addition when scores tie.
  if (auto old = doc_ids_.find(key); old != doc_ids_.end()) RemoveLocked(old->second);

  // A token's first time in the chunk starts its posting, each further time counts in it.
  const auto doc = static_cast<uint32_t>(docs_.size());
  ++additions_;
  chunk_terms_.clear();
  uint32_t length = 0;
  ForEachToken(text, [&](std::string_view token) {
    uint32_t term = terms_.Intern(token);
    // Relies on the term table numbering new terms consecutively from 0, so that the per-term
    // vectors grow in step with it.
    if (term == postings_.size()) {
      postings_.emplace_back();
      doc_freq_.push_back(0);
      last_addition_.push_back(0);
    }
    ++length;
    // The counter was raised before the first token, so the initial 0 never matches. On a match
    // the term's last posting belongs to this chunk. "go go 教" gives length 3, tf 2 for go and 1
    // for 教, and raises each document frequency once.
    if (last_addition_[term] == additions_) {
      ++postings_[term].back().tf;
      return;
    }
    last_addition_[term] = additions_;
    postings_[term].push_back({doc, 1});
    ++doc_freq_[term];
    chunk_terms_.push_back(term);
  });

  docs_.push_back({std::string(collection), std::string(chunk_id), chunk_terms_});
  doc_length_.push_back(length);
  doc_collection_.push_back(collections_.Intern(collection));
  doc_ids_.emplace(std::move(key), doc);
  ++live_docs_;
  total_length_ += length;
  ++changes_;
}

void BM25Index::RemoveDocument(std::string_view collection, std::string_view chunk_id) {
  std::unique_lock lock(mutex_);
  auto found = doc_ids_.find(DocKey(collection, chunk_id));
  if (found == doc_ids_.end()) return;
  RemoveLocked(found->second);
  // Dead entries only cost time in postings walks; sweep them once they are the majority.
  if (docs_.size() - live_docs_ > live_docs_) CompactLocked();
}

// Needs mutex_ held exclusively. Postings stay in place, and searches pass over them by the
// kRemoved mark; only the statistics and the key are undone here.
void BM25Index::RemoveLocked(uint32_t doc) {
  Doc& entry = docs_[doc];
  for (uint32_t term : entry.terms) --doc_freq_[term];
  total_length_ -= doc_length_[doc];
  --live_docs_;
  ++changes_;
  doc_collection_[doc] = kRemoved;
  entry.terms = {};
  doc_ids_.erase(DocKey(entry.collection, entry.id));
}

void BM25Index::CompactLocked() {
  // Maps old numbers to new ones: with doc 1 of 0, 1, 2 removed it becomes 0, kRemoved, 1.
  std::vector<uint32_t> renumbered(docs_.size(), kRemoved);
  uint32_t kept = 0;
  for (uint32_t doc = 0; doc < docs_.size(); ++doc) {
    if (doc_collection_[doc] == kRemoved) continue;
    renumbered[doc] = kept;
    doc_ids_[DocKey(docs_[doc].collection, docs_[doc].id)] = kept;
    docs_[kept] = std::move(docs_[doc]);
    doc_length_[kept] = doc_length_[doc];
    doc_collection_[kept] = doc_collection_[doc];
    ++kept;
  }
  docs_.resize(kept);
  doc_length_.resize(kept);
  doc_collection_.resize(kept);
  // Renumbering keeps the relative order, so each list stays sorted by doc, which the query's
  // bisection depends on.
  for (auto& list : postings_) {
    std::erase_if(list, [&](const Posting& p) { return renumbered[p.doc] == kRemoved; });
    for (auto& p : list) p.doc = renumbered[p.doc];
  }
  // Doc numbers have moved, so the cached length norms must be computed anew.
  ++changes_;
}

// The added 1 keeps the result above 0 even for a term in every chunk. With 10 live chunks and a
// frequency of 2 it is ln(8.5 / 2.5 + 1), about 1.48.
double BM25Index::Idf(uint32_t term) const {
  double n = static_cast<double>(live_docs_);
  double df = doc_freq_[term];
  return std::log((n - df + 0.5) / (df + 0.5) + 1);
}

// The caller holds mutex_ and has checked that live_docs_ is not 0, since the average divides by
// it. The reference outlives norms_mutex_, but the values stay put as long as the caller keeps
// mutex_, because changes_ cannot move. A chunk of average length gets 1.5, one twice as long
// 2.625.
const std::vector<double>& BM25Index::LengthNorms() const {
  std::lock_guard lock(norms_mutex_);
  if (norms_at_change_ != changes_) {
    double avg_length = static_cast<double>(total_length_) / static_cast<double>(live_docs_);
    length_norms_.resize(doc_length_.size());
    for (size_t doc = 0; doc < doc_length_.size(); ++doc) {
      double dl = doc_length_[doc];
      length_norms_[doc] = kK1 * (1 - kB + kB * dl / avg_length);
    }
    norms_at_change_ = changes_;
  }
  return length_norms_;
}

}  // namespace quenlo::rag
