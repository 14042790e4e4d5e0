/*
 * Gives each distinct string a number by hashing it, probing a power-of-two array slot by slot,
 * and appending it to texts_ and hashes_ when it is new. Find and Intern share ProbeFor and
 * SlotOf, so both follow the same path to a string. A slot's number leads back to its full text
 * and hash, which settle long strings and let Grow place entries again.
 */
#include "rag/term_table.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quenlo::rag {

TermTable::Probe TermTable::ProbeFor(std::string_view text) {
  // FNV-1a, then a final mix so the low bits used for the slot depend on every byte.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ULL;
  hash ^= hash >> 32;
  hash *= 0xd6e8feb86659fd93ULL;
  hash ^= hash >> 32;
  Probe probe{hash, {}};
  std::memcpy(&probe.key.head, text.data(), std::min<size_t>(text.size(), 8));
  // The top 24 hash bits sit above an 8-bit length: a 3-byte string has 3 in the low byte. Lengths
  // from 255 up share one value, and the full comparison in SlotOf tells them apart.
  probe.key.tag = static_cast<uint32_t>(hash >> 40 << 8) | static_cast<uint32_t>(std::min<size_t>(text.size(), 255));
  return probe;
}

// Needs a non-empty table. The loop ends because at least half of the slots are empty.
size_t TermTable::SlotOf(std::string_view text, const Probe& probe) const {
  const size_t mask = slots_.size() - 1;
  for (size_t at = probe.hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.number_plus_1 == 0) return at;
    if (slot.head != probe.key.head || slot.tag != probe.key.tag) continue;
    // Same length and first eight bytes: a string of at most eight bytes is the same string.
    if (text.size() <= 8 || texts_[slot.number_plus_1 - 1] == text) return at;
  }
}

uint32_t TermTable::Find(std::string_view text) const {
  if (slots_.empty()) return kMissing;
  const Slot& slot = slots_[SlotOf(text, ProbeFor(text))];
  return slot.number_plus_1 == 0 ? kMissing : slot.number_plus_1 - 1;
}

uint32_t TermTable::Intern(std::string_view text) {
  // Growing comes first because it would invalidate the slot reference taken below. With 64 slots,
  // 32 strings fit; the next call finds 66 > 64 and doubles the table.
  if (2 * (texts_.size() + 1) > slots_.size()) Grow();
  Probe probe = ProbeFor(text);
  Slot& slot = slots_[SlotOf(text, probe)];
  if (slot.number_plus_1 != 0) return slot.number_plus_1 - 1;
  auto number = static_cast<uint32_t>(texts_.size());
  texts_.emplace_back(text);
  hashes_.push_back(probe.hash);
  slot = probe.key;
  slot.number_plus_1 = number + 1;
  return number;
}

void TermTable::Grow() {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.empty() ? 64 : 2 * slots_.size()));
  const size_t mask = slots_.size() - 1;
  // Entries are already distinct, so the first free slot will do without comparing texts.
  for (const Slot& slot : old) {
    if (slot.number_plus_1 == 0) continue;
    size_t at = hashes_[slot.number_plus_1 - 1] & mask;
    while (slots_[at].number_plus_1 != 0) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

}  // namespace quenlo::rag
