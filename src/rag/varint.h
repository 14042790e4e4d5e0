// Unsigned integers in seven-bit groups, low group first, the high bit set on all but the last:
// small numbers, the common case for gaps and counts, take one byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenlo::rag {

// Writes `value` at `out` (room for 10 bytes); gives the bytes written.
inline size_t PutVarint(uint8_t* out, uint64_t value) {
  size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<uint8_t>(value);
  return n;
}

// Appends `value` to a byte buffer.
template <typename Bytes>
void AppendVarint(Bytes& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

// Reads one value through `next_byte`, which yields the bytes in order.
template <typename NextByte>
uint64_t GetVarint(NextByte&& next_byte) {
  uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t byte = next_byte();
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (byte < 0x80) return value;
  }
}

}  // namespace quenlo::rag
