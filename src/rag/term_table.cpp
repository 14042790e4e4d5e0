/*
 * Hashes strings into slots with linear probing. Find and Intern both go through SlotOf, which
 * stops at the first empty slot; that works because strings are never removed. Intern makes room
 * first, then adds a new text to the buffer and fills the slot it found.
 */
#include "rag/term_table.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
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
  // The tag takes the top 24 hash bits, the slot index the low ones. Lengths from 255 up share the
  // value 255, so equal tags still need the text comparison in SlotOf.
  probe.key.tag = static_cast<uint32_t>(hash >> 40 << 8) | static_cast<uint32_t>(std::min<size_t>(text.size(), 255));
  return probe;
}

size_t TermTable::SlotOf(std::string_view text, const Probe& probe) const {
  const size_t mask = slots_.size() - 1;
  for (size_t at = probe.hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.number_plus_1 == 0) return at;
    if (slot.tag == probe.key.tag && Text(slot.number_plus_1 - 1) == text) return at;
  }
}

uint32_t TermTable::Find(std::string_view text) const {
  if (slots_.empty()) return kMissing;
  const Slot& slot = slots_[SlotOf(text, ProbeFor(text))];
  return slot.number_plus_1 == 0 ? kMissing : slot.number_plus_1 - 1;
}

uint32_t TermTable::Intern(std::string_view text) {
  // With 64 slots, 48 strings fit and the 49th doubles the table, as 4 × 49 = 196 exceeds 192.
  // Growing any later would leave `slot` dangling.
  if (4 * (ends_.size() + 1) > 3 * slots_.size()) Grow();
  Probe probe = ProbeFor(text);
  Slot& slot = slots_[SlotOf(text, probe)];
  if (slot.number_plus_1 != 0) return slot.number_plus_1 - 1;
  if (bytes_.size() + text.size() > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("keyword terms exceed 4 GiB");
  }
  auto number = static_cast<uint32_t>(ends_.size());
  bytes_.append(text);
  ends_.push_back(static_cast<uint32_t>(bytes_.size()));
  slot = probe.key;
  slot.number_plus_1 = number + 1;
  return number;
}

void TermTable::Grow() {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.empty() ? 64 : 2 * slots_.size()));
  const size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.number_plus_1 == 0) continue;
    // A slot keeps only part of the hash, so the whole is worked out again from the text.
    size_t at = ProbeFor(Text(slot.number_plus_1 - 1)).hash & mask;
    while (slots_[at].number_plus_1 != 0) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

size_t TermTable::MemoryBytes() const {
  return bytes_.capacity() + ends_.capacity() * sizeof(uint32_t) + slots_.capacity() * sizeof(Slot);
}

}  // namespace quenlo::rag
