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

void BM25Index::AddDocuments(std::string_view collection, std::span<const ChunkText> chunks) {
  std::unique_lock lock(mutex_);
  bool replaced = false;
  for (const auto& chunk : chunks) replaced |= !AddLocked(collection, chunk.id, chunk.text);
  if (replaced) AfterRemovalsLocked();
}

void BM25Index::AddDocument(std::string_view collection, std::string_view chunk_id, std::string_view text) {
  const ChunkText chunk{chunk_id, text};
  AddDocuments(collection, {&chunk, 1});
}

bool BM25Index::AddLocked(std::string_view collection, std::string_view chunk_id, std::string_view text) {
  const uint32_t key = doc_keys_.Intern(DocKey(collection, chunk_id));
  if (key == key_doc_.size()) key_doc_.push_back(kRemoved);
  const bool fresh = key_doc_[key] == kRemoved;
  if (!fresh) MarkRemovedLocked(key_doc_[key]);

  // The chunk's distinct terms are counted first, so each gets one posting with its count.
  const auto doc = static_cast<uint32_t>(doc_length_.size());
  chunk_terms_.Clear();
  uint32_t length = 0;
  ForEachToken(text, [&](std::string_view token) {
    uint32_t term = terms_.Intern(token);
    if (term == doc_freq_.size()) doc_freq_.push_back(0);
    ++length;
    chunk_terms_.Count(term);
  });
  for (auto [term, tf] : chunk_terms_.Terms()) {
    postings_.Append(term, doc, tf);
    ++doc_freq_[term];
  }

  doc_length_.push_back(length);
  doc_collection_.push_back(collections_.Intern(collection));
  doc_key_.push_back(key);
  key_doc_[key] = doc;
  ++live_docs_;
  total_length_ += length;
  ++changes_;
  return fresh;
}

void BM25Index::RemoveDocuments(std::string_view collection, std::span<const std::string> chunk_ids) {
  std::unique_lock lock(mutex_);
  bool removed = false;
  for (const auto& chunk_id : chunk_ids) {
    const uint32_t key = doc_keys_.Find(DocKey(collection, chunk_id));
    if (key == TermTable::kMissing || key_doc_[key] == kRemoved) continue;
    MarkRemovedLocked(key_doc_[key]);
    removed = true;
  }
  if (removed) AfterRemovalsLocked();
}

void BM25Index::RemoveDocument(std::string_view collection, std::string_view chunk_id) {
  const std::string id(chunk_id);
  RemoveDocuments(collection, {&id, 1});
}

void BM25Index::MarkRemovedLocked(uint32_t doc) {
  total_length_ -= doc_length_[doc];
  --live_docs_;
  ++changes_;
  doc_collection_[doc] = kRemoved;
  key_doc_[doc_key_[doc]] = kRemoved;
}

// The postings say which chunks hold a term, so a removed chunk's terms need not be kept: the
// frequencies are counted again from them, a pass as long as the postings.
void BM25Index::AfterRemovalsLocked() {
  RecountLocked();
  // Dead entries cost memory and time in postings walks; sweep them once they are the majority.
  if (doc_length_.size() - live_docs_ > live_docs_) CompactLocked();
}

void BM25Index::RecountLocked() {
  for (uint32_t term = 0; term < doc_freq_.size(); ++term) {
    uint32_t live = 0;
    for (auto cursor = postings_.Read(term); !cursor.Done(); cursor.Next()) live += doc_collection_[cursor.Doc()] != kRemoved;
    doc_freq_[term] = live;
  }
}

// Renumbers the live chunks and the terms they hold from 0; the keys and terms of removed
// chunks are forgotten with them, so deleting a knowledge base gives its memory back.
void BM25Index::CompactLocked() {
  std::vector<uint32_t> term_map(terms_.Size(), PostingLists::kNoDoc);
  TermTable terms;
  std::vector<uint32_t> doc_freq;
  for (uint32_t term = 0; term < terms_.Size(); ++term) {
    if (doc_freq_[term] == 0) continue;
    term_map[term] = terms.Intern(terms_.Text(term));
    doc_freq.push_back(doc_freq_[term]);
  }

  std::vector<uint32_t> renumbered(doc_length_.size(), PostingLists::kNoDoc);
  TermTable keys;
  std::vector<uint32_t> key_doc;
  uint32_t kept = 0;
  for (uint32_t doc = 0; doc < doc_length_.size(); ++doc) {
    if (doc_collection_[doc] == kRemoved) continue;
    renumbered[doc] = kept;
    doc_key_[kept] = keys.Intern(doc_keys_.Text(doc_key_[doc]));
    key_doc.push_back(kept);
    doc_length_[kept] = doc_length_[doc];
    doc_collection_[kept] = doc_collection_[doc];
    ++kept;
  }
  for (auto* per_doc : {&doc_length_, &doc_collection_, &doc_key_}) {
    per_doc->resize(kept);
    per_doc->shrink_to_fit();
  }
  doc_keys_ = std::move(keys);
  key_doc_ = std::move(key_doc);
  terms_ = std::move(terms);
  doc_freq_ = std::move(doc_freq);
  postings_.Renumber(renumbered, term_map);
  ++changes_;
}

std::string_view BM25Index::ChunkID(uint32_t doc) const {
  std::string_view key = doc_keys_.Text(doc_key_[doc]);
  return key.substr(key.find('\0') + 1);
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
