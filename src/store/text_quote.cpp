/*
 * Walks the text one UTF-8 sequence at a time, copying valid sequences whole unless they are
 * quotes, backslashes or control characters, which are escaped.
 */
#include "store/text_quote.h"

#include <fmt/format.h>

#include "common/utf8.h"

namespace quenlo::store {

std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    size_t length = utf8::valid_sequence_length(text);
    auto byte = static_cast<unsigned char>(text.front());
    if (length == 0) {
      out += fmt::format("\\x{:02x}", byte);
      // A byte that starts no valid sequence is escaped alone, so decoding resumes at the very
      // next byte.
      length = 1;
    } else if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  out += '"';
  return out;
}

}  // namespace quenlo::store
