#include "config/parse_json.h"

#include "common/utf8.h"

namespace quenlo::config {

Result<nlohmann::ordered_json> parseJsonText(std::string_view text) {
  try {
    if (utf8::is_valid(text)) return nlohmann::ordered_json::parse(text);
    return nlohmann::ordered_json::parse(utf8::replace_invalid(text));
  } catch (const nlohmann::json::exception& error) {
    // Not only parse errors: a number too large for a double ("1e400") is out_of_range.
    // Drop the library's "[json.exception.parse_error.101] " tag; keep the position and cause.
    std::string_view message = error.what();
    if (auto tag_end = message.find("] "); message.starts_with("[json.") && tag_end != message.npos) {
      message.remove_prefix(tag_end + 2);
    }
    return fail(std::string(message));
  }
}

}  // namespace quenlo::config
