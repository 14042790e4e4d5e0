/*
 * Decodes Base64 in one pass, using a table built at compile time that maps each byte to its
 * six-bit value or to a negative marker.
 */
#include "rag/document_pipeline_base64.h"

#include <array>
#include <cstdint>

namespace quenlo::rag {
namespace {

// Both markers are negative because the real values run from 0 to 63.
constexpr int8_t kInvalid = -1;
constexpr int8_t kFill = -2;

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> table{};
  // Without this, bytes outside the alphabet would read as 0, the value of "A".
  table.fill(kInvalid);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  table['='] = kFill;
  return table;
}
constexpr auto kTable = make_table();

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;
  int held = 0;   // sextets of the group being read
  int fill = 0;   // "=" after them
  bool done = false;  // the fill ended the data
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') continue;
    const int8_t value = kTable[static_cast<unsigned char>(c)];
    // "=" only completes a group of two or three sextets, and nothing follows it.
    const bool legal = !done && value != kInvalid && (value == kFill ? held >= 2 : fill == 0);
    // The offset counts skipped line breaks too, so it points into the text as given.
    if (!legal) return failf("illegal base64 data at input byte {}", i);
    if (value == kFill) {
      if (held + ++fill < 4) continue;
      // Two sextets hold 12 bits, of which the top 8 are the byte: "TQ==" gives 19 * 64 + 16 =
      // 1232, and 1232 >> 4 = 77, "M". Three sextets hold 18 bits and give two bytes.
      out += static_cast<char>(held == 3 ? group >> 10 : group >> 4);
      if (held == 3) out += static_cast<char>((group >> 2) & 0xFF);
      done = true;
      continue;
    }
    group = (group << 6) | static_cast<uint32_t>(value);
    if (++held < 4) continue;
    out += static_cast<char>(group >> 16);
    out += static_cast<char>((group >> 8) & 0xFF);
    out += static_cast<char>(group & 0xFF);
    group = 0;
    held = 0;
  }
  // The text ended inside a group, as "TQ" or "TQ=" does. A properly filled group also leaves held
  // above 0, hence the test of done.
  if (held != 0 && !done) return failf("illegal base64 data at input byte {}", text.size());
  return out;
}

}  // namespace quenlo::rag
