/*
 * Repairs text cut at arbitrary byte positions; the unfinished tail has to be split off before the
 * rest is fixed, or half a character would become U+FFFD.
 */
#include "common/utf8_repair.h"

#include "common/utf8.h"

namespace quenlo::utf8 {
namespace {

bool is_continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  // Length 1 makes the splitter below treat such a byte as complete, so it is not held back.
  return 1;  // cannot begin a sequence
}

// The range RFC 3629 allows for the byte after `lead`.
bool second_byte_allowed(unsigned char lead, unsigned char second) {
  // 0xE0 and 0xF0 exclude overlong forms, 0xED the surrogates, 0xF4 values past U+10FFFF.
  switch (lead) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return is_continuation(second);
  }
}

}  // namespace

std::string FixUTF8(std::string_view text) {
  if (utf8::is_valid(text)) return std::string(text);
  return utf8::replace_invalid(text);
}

std::pair<std::string, std::string> TruncateIncompleteUTF8(std::string_view text) {
  auto whole = [&] { return std::pair{std::string(text), std::string()}; };
  const size_t size = text.size();
  // Looks for the last lead byte: in 61 E4 B8, E4 needs three bytes but has two, so E4 B8 is held
  // back.
  for (size_t back = 1; back <= 4 && back <= size; ++back) {
    size_t p = size - back;
    auto lead = static_cast<unsigned char>(text[p]);
    if (is_continuation(lead)) continue;

    size_t available = size - p;
    if (available >= sequence_length(lead)) return whole();
    // No later byte could complete this tail, so waiting is pointless.
    if (available >= 2 && !second_byte_allowed(lead, static_cast<unsigned char>(text[p + 1]))) {
      return whole();
    }
    if (available >= 3 && !is_continuation(static_cast<unsigned char>(text[p + 2]))) return whole();
    return {std::string(text.substr(0, p)), std::string(text.substr(p))};
  }
  return whole();
}

}  // namespace quenlo::utf8
