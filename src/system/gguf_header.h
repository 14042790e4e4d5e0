// The raw key-value header of a GGUF file together with the file's size, shared by the
// metadata reader (which needs both) and ParseGGUFKV; and the vocabulary walk, open to the tests
// and the fuzz target, which hold it to a plain one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "system/gguf.h"

namespace quenlo::system {

// Longest string the reader accepts (keys, values and array elements alike).
inline constexpr std::uint64_t kMaxGGUFStringLength = 1 << 20;
// Arrays may hold arrays up to this depth; deeper nesting ends the reading. Real files never
// nest at all, and without a cap a small hostile file could exhaust the stack.
inline constexpr int kMaxGGUFArrayNesting = 8;
// Keys and string values kept from one header, in bytes. Real headers keep well under 1 MiB
// (chat templates are the largest values); a hostile multi-gigabyte file of maximal strings
// must not make the reader hold the same gigabytes in memory.
inline constexpr std::uint64_t kMaxGGUFRetainedBytes = 64 << 20;
// Pairs kept from one header. Real files have a few dozen (the vocabulary is one array); a
// hostile file of millions of tiny pairs must not cost gigabytes of map entries.
inline constexpr std::uint64_t kMaxGGUFPairs = 1 << 16;

struct GGUFHeader {
  GGUFKeyValues pairs;
  std::uint64_t fileSize = 0;
};

Result<GGUFHeader> readGGUFHeader(const std::filesystem::path& path);

// How far a walk over length-prefixed strings (a u64 length, then that many bytes) went.
struct GGUFStringWalk {
  std::size_t end = 0;       // offset just past the last string walked
  std::uint64_t walked = 0;  // strings walked

  bool operator==(const GGUFStringWalk&) const = default;
};

// Walks up to `count` strings from offset `at` of `bytes`, as a vocabulary is skipped. It stops
// before the first string whose length is over kMaxGGUFStringLength or that does not lie wholly
// inside `bytes`; the caller reads that one the careful way.
GGUFStringWalk walkGGUFStrings(std::span<const char> bytes, std::size_t at, std::uint64_t count);

}  // namespace quenlo::system
