// The keyword index's postings: for each term, the chunks that hold it in the order they were
// added, with the term's count in each. Lists only grow at their end, so they are kept the way
// Lucene keeps postings in memory while it indexes: each posting is the gap from the previous
// chunk number and the count as variable-length integers (a count of one folded into the gap's
// low bit, so most postings take one or two bytes), written into slices of a shared byte pool
// that double in size, from 8 bytes up to 4 KiB, as a list grows. A term seen in one chunk
// costs one 8-byte slice and 20 bytes of bookkeeping instead of a vector of its own. Lists
// longer than 256 bytes get a skip point every 256 bytes (the doc before it and where it is), so
// a search that only looks up the chunks it needs in a common term's list jumps most of it.
//
// Not thread-safe: the keyword index guards it with its own lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

namespace quenlo::rag {

// A place in a list where reading can start: right after the posting of `doc`.
struct SkipPoint {
  uint32_t doc;
  uint32_t bytes;  // the list's payload before it
  uint32_t slice;  // address of the slice it lies in
  uint16_t used;   // that slice's payload before it
  uint8_t level;   // that slice's size class
};

class PostingLists {
 public:
  static constexpr uint32_t kNoDoc = std::numeric_limits<uint32_t>::max();

  // Appends a posting to the term's list (a term number never seen makes room for it). Within
  // a list, docs must increase.
  void Append(uint32_t term, uint32_t doc, uint32_t tf);

  // Reads one list from its start; valid until the next change of the lists.
  class Cursor {
   public:
    bool Done() const { return doc_ == kNoDoc; }
    uint32_t Doc() const { return doc_; }  // kNoDoc once done
    uint32_t Tf() const { return tf_; }
    void Next() {
      // Most postings are one byte: a small gap with a count of one.
      if (left_ != 0 && at_ != end_ && (*at_ & 0x81) == 0x01) {
        doc_ += *at_++ >> 1;
        tf_ = 1;
        --left_;
        return;
      }
      NextEncoded();
    }
    // Moves to the first posting whose doc is `doc` or later.
    void SkipTo(uint32_t doc) {
      if (doc_ >= doc) return;
      if (skips_ != nullptr) JumpTowards(doc);
      while (doc_ < doc) Next();
    }

   private:
    friend class PostingLists;
    Cursor(const PostingLists& lists, uint32_t term);
    void NextEncoded();
    uint8_t ReadByte();
    uint64_t ReadVarint();
    // Moves to the last skip point ahead of the cursor whose doc is before `doc`, if any.
    void JumpTowards(uint32_t doc);

    const PostingLists* lists_;
    const std::vector<SkipPoint>* skips_ = nullptr;
    size_t next_skip_ = 0;  // skip points before it are behind the cursor
    uint32_t total_ = 0;     // the list's bytes
    const uint8_t* at_ = nullptr;  // next byte of the slice being read
    const uint8_t* end_ = nullptr;  // end of its payload
    int level_ = 0;
    uint32_t left_;  // bytes of the list not read yet
    uint32_t doc_ = 0;
    uint32_t tf_ = 0;
  };
  Cursor Read(uint32_t term) const;

  // Keeps the postings whose doc and term `docs` and `terms` map to numbers other than kNoDoc,
  // under those numbers; the doc mapping must keep the order of the docs it keeps.
  void Renumber(std::span<const uint32_t> docs, std::span<const uint32_t> terms);

  // Bytes held, the pool's pages and the lists' bookkeeping.
  size_t MemoryBytes() const;

 private:
  // Slice addresses: a page number and an offset in the page. A slice never spans pages.
  static constexpr uint32_t kPageBits = 16;
  static constexpr uint32_t kPageSize = 1u << kPageBits;
  static constexpr int kMaxLevel = 9;  // slices of 8 << 9 = 4096 bytes
  static constexpr uint32_t kLinkBytes = 4;  // each slice starts with the address of the next
  static constexpr uint32_t SliceSize(int level) { return 8u << level; }
  static constexpr uint32_t Payload(int level) { return SliceSize(level) - kLinkBytes; }

  struct List {
    uint32_t first = kNoDoc;  // address of the first slice; kNoDoc while empty
    uint32_t tail = 0;        // address of the slice being written
    uint32_t bytes = 0;       // payload written, over every slice
    uint32_t last_doc = 0;
    uint16_t tail_used = 0;  // payload bytes of the tail slice written
    uint8_t tail_level = 0;
  };
  static constexpr uint32_t kSkipEvery = 256;  // bytes of a list from one skip point to the next

  uint32_t NewSlice(int level);
  uint8_t* At(uint32_t address);
  const uint8_t* At(uint32_t address) const;
  void Write(List& list, const uint8_t* bytes, size_t count);

  std::vector<List> lists_;  // by term
  std::unordered_map<uint32_t, std::vector<SkipPoint>> skips_;  // by term, for long lists only
  std::vector<std::unique_ptr<uint8_t[]>> pages_;
  uint32_t page_used_ = kPageSize;  // bytes of the last page handed out
};

}  // namespace quenlo::rag
