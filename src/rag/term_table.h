// Numbers distinct strings 0, 1, 2, … in order of first sight, for the keyword index's terms.
// An open-addressing table of 8-byte slots, each a string's number with its length and 24 bits
// of its hash: a look-up compares strings only when both match, so it mostly touches one slot
// instead of chasing a node or a string per entry, which is most of the cost of indexing a
// chunk. The strings themselves lie end to end in one buffer: a term costs its bytes, four for
// where it ends and about 12 of slots, which matters when a large collection holds millions.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::rag {

class TermTable {
 public:
  static constexpr uint32_t kMissing = std::numeric_limits<uint32_t>::max();

  // The string's number, or kMissing.
  uint32_t Find(std::string_view text) const;
  // The string's number, given it now when it has none.
  uint32_t Intern(std::string_view text);
  // The string numbered `number`, which must have been given.
  std::string_view Text(uint32_t number) const {
    const uint32_t start = number == 0 ? 0 : ends_[number - 1];
    return std::string_view(bytes_).substr(start, ends_[number] - start);
  }
  // Strings numbered.
  size_t Size() const { return ends_.size(); }
  // Bytes held.
  size_t MemoryBytes() const;

 private:
  struct Slot {
    uint32_t tag = 0;            // hash bits above the length (at most 255)
    uint32_t number_plus_1 = 0;  // 0: empty
  };
  struct Probe {
    uint64_t hash;
    Slot key;  // what a slot holding the string holds, but for its number
  };

  static Probe ProbeFor(std::string_view text);
  // The slot holding the string, or the empty slot where it would go.
  size_t SlotOf(std::string_view text, const Probe& probe) const;
  void Grow();

  std::string bytes_;             // every string, in order of number
  std::vector<uint32_t> ends_;    // by number: where its string ends in bytes_
  std::vector<Slot> slots_;       // a power of two long, at most three quarters full
};

}  // namespace quenlo::rag
