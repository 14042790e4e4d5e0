/*
 * Append encodes a posting and hands its bytes to Write, which fills the term's tail slice and
 * chains a larger one when that is full. A Cursor walks the chain in the same order and undoes the
 * encoding. The pool holds neither slice sizes nor posting boundaries, so writer and reader must
 * step through the same levels. Renumber joins the two, reading the old lists into a fresh set.
 */
#include "rag/posting_lists.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quenlo::rag {
namespace {

// Unsigned integers in seven-bit groups, low group first, the high bit set on all but the last:
// the small gaps and counts of a posting take one byte each.
size_t PutVarint(uint8_t* out, uint64_t value) {
  size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<uint8_t>(value);
  return n;
}

}  // namespace

// page_used_ starts at kPageSize, so the first slice opens the first page. A slice that does not
// fit leaves the rest of its page unused.
uint32_t PostingLists::NewSlice(int level) {
  const uint32_t size = SliceSize(level);
  if (page_used_ + size > kPageSize) {
    if (pages_.size() == (size_t{1} << (32 - kPageBits))) throw std::length_error("keyword postings exceed 4 GiB");
    pages_.push_back(std::make_unique_for_overwrite<uint8_t[]>(kPageSize));
    page_used_ = 0;
  }
  const auto address = static_cast<uint32_t>((pages_.size() - 1) << kPageBits | page_used_);
  page_used_ += size;
  return address;
}

uint8_t* PostingLists::At(uint32_t address) {
  return pages_[address >> kPageBits].get() + (address & (kPageSize - 1));
}

const uint8_t* PostingLists::At(uint32_t address) const {
  return pages_[address >> kPageBits].get() + (address & (kPageSize - 1));
}

// Byte by byte: a posting is a few bytes, fewer than a copy's set-up costs.
void PostingLists::Write(List& list, const uint8_t* bytes, size_t count) {
  if (list.first == kNoDoc) list.first = list.tail = NewSlice(0);
  uint8_t* slice = At(list.tail);
  for (size_t i = 0; i < count; ++i) {
    // Checked before a byte is stored, not after, so a full tail has no link until more data
    // follows. ReadByte keeps the same order.
    if (list.tail_used == Payload(list.tail_level)) {
      list.tail_level = static_cast<uint8_t>(std::min(list.tail_level + 1, kMaxLevel));
      list.tail_used = 0;
      const uint32_t next = NewSlice(list.tail_level);
      // Growing pages_ moves only the pointers to the pages, so `slice` still points at the old
      // slice here.
      std::memcpy(slice, &next, kLinkBytes);
      list.tail = next;
      slice = At(next);
    }
    slice[kLinkBytes + list.tail_used++] = bytes[i];
  }
  list.bytes += static_cast<uint32_t>(count);
}

void PostingLists::Append(uint32_t term, uint32_t doc, uint32_t tf) {
  if (term >= lists_.size()) lists_.resize(term + 1);
  List& list = lists_[term];
  uint8_t encoded[20];
  const uint64_t gap = doc - list.last_doc;
  // After doc 10, doc 13 with a count of 1 gives 3 << 1 | 1 = 7, one byte; with a count of 5 it
  // gives 6, then 5. The 64-bit shift keeps a large gap's top bit.
  size_t n = PutVarint(encoded, gap << 1 | (tf == 1 ? 1 : 0));
  if (tf != 1) n += PutVarint(encoded + n, tf);
  const uint32_t before = list.bytes;
  Write(list, encoded, n);
  list.last_doc = doc;
  // When a list grows from 255 to 257 bytes, 0 differs from 1 and a point is set at 257, after the
  // whole posting, so reading can resume there.
  if (before / kSkipEvery != list.bytes / kSkipEvery) {
    skips_[term].push_back({doc, list.bytes, list.tail, list.tail_used, list.tail_level});
  }
}

PostingLists::Cursor PostingLists::Read(uint32_t term) const { return Cursor(*this, term); }

// A term without postings leaves left_ at 0, so the call of Next ends the cursor at once.
PostingLists::Cursor::Cursor(const PostingLists& lists, uint32_t term) : lists_(&lists), left_(0) {
  if (term < lists.lists_.size() && lists.lists_[term].first != kNoDoc) {
    const List& list = lists.lists_[term];
    total_ = left_ = list.bytes;
    at_ = lists.At(list.first) + kLinkBytes;
    end_ = at_ + Payload(0);
    if (auto skips = lists.skips_.find(term); skips != lists.skips_.end()) skips_ = &skips->second;
  }
  Next();
}

void PostingLists::Cursor::JumpTowards(uint32_t doc) {
  auto ahead = skips_->begin() + static_cast<ptrdiff_t>(next_skip_);
  // Strictly before `doc`: a point lies after its own posting, so jumping to one at `doc` itself
  // would miss it.
  auto past = std::partition_point(ahead, skips_->end(), [&](const SkipPoint& p) { return p.doc < doc; });
  next_skip_ = static_cast<size_t>(past - skips_->begin());
  if (past == ahead) return;
  const SkipPoint& point = *std::prev(past);
  if (point.bytes <= total_ - left_) return;  // the cursor is past it already
  const uint8_t* payload = lists_->At(point.slice) + kLinkBytes;
  at_ = payload + point.used;
  end_ = payload + Payload(point.level);
  level_ = point.level;
  left_ = total_ - point.bytes;
  // tf_ is stale now, but doc_ is still before the target, so SkipTo goes on to call Next.
  doc_ = point.doc;
}

uint8_t PostingLists::Cursor::ReadByte() {
  if (at_ == end_) {
    uint32_t next;
    std::memcpy(&next, at_ - Payload(level_) - kLinkBytes, kLinkBytes);
    level_ = std::min(level_ + 1, kMaxLevel);
    at_ = lists_->At(next) + kLinkBytes;
    end_ = at_ + Payload(level_);
  }
  --left_;
  return *at_++;
}

uint64_t PostingLists::Cursor::ReadVarint() {
  uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t byte = ReadByte();
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (byte < 0x80) return value;
  }
}

void PostingLists::Cursor::NextEncoded() {
  if (left_ == 0) {
    doc_ = kNoDoc;
    return;
  }
  const uint64_t code = ReadVarint();
  doc_ += static_cast<uint32_t>(code >> 1);
  tf_ = (code & 1) != 0 ? 1 : static_cast<uint32_t>(ReadVarint());
}

void PostingLists::Renumber(std::span<const uint32_t> docs, std::span<const uint32_t> terms) {
  PostingLists kept;
  for (uint32_t term = 0; term < lists_.size(); ++term) {
    // Terms past the end of `terms` are dropped, whereas `docs` must cover each doc of a kept
    // list.
    if (term >= terms.size() || terms[term] == kNoDoc) continue;
    const uint32_t renamed = terms[term];
    if (renamed >= kept.lists_.size()) kept.lists_.resize(renamed + 1);
    for (Cursor cursor = Read(term); !cursor.Done(); cursor.Next()) {
      if (uint32_t doc = docs[cursor.Doc()]; doc != kNoDoc) kept.Append(renamed, doc, cursor.Tf());
    }
  }
  *this = std::move(kept);
}

size_t PostingLists::MemoryBytes() const {
  size_t skip_points = 0;
  for (const auto& [term, points] : skips_) skip_points += points.capacity();
  return pages_.size() * kPageSize + lists_.capacity() * sizeof(List) + skip_points * sizeof(SkipPoint) +
         skips_.size() * (sizeof(std::pair<const uint32_t, std::vector<SkipPoint>>) + 2 * sizeof(void*));
}

}  // namespace quenlo::rag
