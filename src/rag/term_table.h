// Numbers distinct strings 0, 1, 2, … in order of first sight, for the keyword index's terms.
// An open-addressing table whose slots hold a string's length, a part of its hash and its
// first eight bytes: most tokens are that short, so a look-up touches one cache line instead
// of chasing a node or a string per entry, which is most of the cost of indexing a chunk.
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

 private:
  struct Slot {
    uint64_t head = 0;           // the first eight bytes, zero-padded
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

  std::vector<std::string> texts_;  // by number
  std::vector<uint64_t> hashes_;    // by number, to place them again when the table grows
  std::vector<Slot> slots_;         // a power of two long, at most half full
};

}  // namespace quenlo::rag
