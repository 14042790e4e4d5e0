// JSON text in the form other tools of this ecosystem write and expect: keys in the order
// given, `<`, `>` and `&` escaped as \u003c \u003e \u0026 (safe to embed in a page), numbers in
// their shortest exact form (1.0 is written 1), invalid UTF-8 replaced by U+FFFD.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quenlo::json_text {

// `indent` 0 gives the compact form; otherwise one member per line, indented by that many
// spaces per level, with no line break after the last brace.
std::string write(const nlohmann::ordered_json& value, int indent = 0);

// JSON text written beforehand by write() (a large result kept between calls), carried in a
// value so that write() copies it as it is instead of building the value again. It is a binary
// value with a subtype of its own: only write() reads it as JSON.
nlohmann::ordered_json prewritten(std::string_view text);

// A JSON string literal (with quotes) escaped as write() does.
std::string quote(std::string_view text);
// The same appended to `out`, for callers writing large JSON text themselves.
void append_quoted(std::string& out, std::string_view text);

// A double in its shortest exact decimal form: fixed notation between 1e-6 and 1e21,
// exponent form (e+21, e-7) outside.
std::string number(double value);

}  // namespace quenlo::json_text
