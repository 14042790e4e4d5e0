/*
 * Turns a value tree into JSON text by appending to a single output string. append_value picks the
 * writer for the value's type, and the object and array writers call it back for their members
 * with the depth raised by one. Keys and string values go through the same escaper, which callers
 * writing JSON by hand can use too. Text from an earlier run travels inside a binary value with a
 * marker subtype and is copied in unchanged. Values without a JSON form, such as NaN, become null.
 */
#include "common/json_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "common/utf8.h"

namespace quenlo::json_text {
namespace {

// The subtype that marks a binary value as JSON text written beforehand.
constexpr std::uint64_t kPrewrittenSubtype = 0x4a53;

// Printable ASCII that is written as it is: most of any text, and all of a Base64 attachment,
// which is copied in runs instead of one character at a time.
bool is_plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void append_escaped(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    size_t run = 0;
    while (run < text.size() && is_plain(static_cast<unsigned char>(text[run]))) ++run;
    if (run > 0) {
      out.append(text.substr(0, run));
      text.remove_prefix(run);
      continue;
    }
    size_t length = utf8::valid_sequence_length(text);
    if (length == 0) {
      // One replacement per bad byte; decoding resumes at the very next byte, so a valid character
      // behind it is kept.
      out += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    std::string_view sequence = text.substr(0, length);
    text.remove_prefix(length);
    if (length == 1) {
      unsigned char c = static_cast<unsigned char>(sequence[0]);
      // The continue statements belong to the outer loop, so the checks below the switch see only
      // multi-byte sequences.
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '<': case '>': case '&': out += fmt::format("\\u00{:02x}", c); continue;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u00{:02x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
          continue;
      }
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (sequence == "\xE2\x80\xA8") { out += "\\u2028"; continue; }
    if (sequence == "\xE2\x80\xA9") { out += "\\u2029"; continue; }
    out.append(sequence);
  }
  out.push_back('"');
}

void append_value(std::string& out, const nlohmann::ordered_json& value, int indent, int depth);

// Starts a line at the given depth: indent 2 at depth 3 gives a line break and six spaces. Indent
// 0 writes nothing, which makes the compact form.
void append_newline(std::string& out, int indent, int depth) {
  if (indent == 0) return;
  out.push_back('\n');
  out.append(static_cast<size_t>(indent * depth), ' ');
}

void append_object(std::string& out, const nlohmann::ordered_json& value, int indent, int depth) {
  if (value.empty()) {
    out += "{}";
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& [key, member] : value.items()) {
    if (!first) out.push_back(',');
    first = false;
    append_newline(out, indent, depth + 1);
    append_escaped(out, key);
    out += indent ? ": " : ":";
    append_value(out, member, indent, depth + 1);
  }
  // Back at the parent's depth, so the closing brace lines up with the line that opened the
  // object.
  append_newline(out, indent, depth);
  out.push_back('}');
}

void append_array(std::string& out, const nlohmann::ordered_json& value, int indent, int depth) {
  if (value.empty()) {
    out += "[]";
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const auto& element : value) {
    if (!first) out.push_back(',');
    first = false;
    append_newline(out, indent, depth + 1);
    append_value(out, element, indent, depth + 1);
  }
  append_newline(out, indent, depth);
  out.push_back(']');
}

void append_value(std::string& out, const nlohmann::ordered_json& value, int indent, int depth) {
  using T = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case T::object: append_object(out, value, indent, depth); return;
    case T::array: append_array(out, value, indent, depth); return;
    case T::string: append_escaped(out, value.get_ref<const std::string&>()); return;
    case T::number_float: out += number(value.get<double>()); return;
    case T::number_integer: out += std::to_string(value.get<int64_t>()); return;
    case T::number_unsigned: out += std::to_string(value.get<uint64_t>()); return;
    case T::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case T::binary: {
      const auto& bytes = value.get_binary();
      // Only the marker subtype is taken as JSON. The text is neither checked nor indented again,
      // so it keeps the layout it was written with, whatever the indent here.
      if (bytes.has_subtype() && bytes.subtype() == kPrewrittenSubtype) {
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      } else {
        out += "null";
      }
      return;
    }
    default: out += "null"; return;
  }
}

}  // namespace

std::string number(double value) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(value)) return "null";
  double magnitude = std::fabs(value);
  // Zero is smaller than 1e-6 too, so it is excluded to keep it in fixed notation.
  bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buffer[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buffer, end);
  if (exponent) {
    // to_chars writes e-07; the shortest form is e-7.
    auto e = text.find('e');
    // At most one zero goes: 1e-07 becomes 1e-7, while 1e-10 and 1e+21 have another digit there
    // and stay.
    if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0') text.erase(e + 2, 1);
  }
  return text;
}

// Copies the bytes, so `text` need not outlive the returned value.
nlohmann::ordered_json prewritten(std::string_view text) {
  std::vector<std::uint8_t> bytes(text.size());
  std::memcpy(bytes.data(), text.data(), text.size());
  return nlohmann::ordered_json::binary(std::move(bytes), kPrewrittenSubtype);
}

std::string quote(std::string_view text) {
  std::string out;
  append_escaped(out, text);
  return out;
}

void append_quoted(std::string& out, std::string_view text) { append_escaped(out, text); }

std::string write(const nlohmann::ordered_json& value, int indent) {
  std::string out;
  append_value(out, value, indent, 0);
  return out;
}

}  // namespace quenlo::json_text
