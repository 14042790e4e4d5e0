// The pattern scan behind the PDF library: what is left of the raw file once stream bodies are
// cut out is mostly object dictionaries, and the literal strings in them ("(Title)") are often
// the only text a damaged or image-only file still offers. The file is read byte by byte
// (Latin-1), never as UTF-8, and every pattern runs in linear time.
#include <re2/re2.h>

#include "pdfutil/pdf_text.h"
#include "pdfutil/text_lines.h"

namespace quenlo::pdfutil {
namespace {

RE2::Options byte_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);  // large files stay on the fast automaton longer
  return options;
}

const RE2& stream_body() {
  static const RE2 pattern(R"((?s)stream\r?\n.*?\r?\nendstream)", byte_options());
  return pattern;
}
const RE2& literal_string() {
  static const RE2 pattern(R"(\(([^)]*)\))", byte_options());
  return pattern;
}
const RE2& bracket_array() {
  static const RE2 pattern(R"(\[(.*?)\])", byte_options());
  return pattern;
}

bool is_dropped_control(unsigned char c) {
  return c <= 0x08 || c == 0x0b || c == 0x0c || (c >= 0x0e && c <= 0x1f);
}

// Appends the literal strings of `text` longer than one byte, trimmed, each followed by LF.
void collect_literals(std::string_view text, std::string& out) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece literal;
  while (RE2::FindAndConsume(&input, literal_string(), &literal)) {
    std::string_view trimmed = trim_space(std::string_view(literal.data(), literal.size()));
    if (trimmed.size() > 1) {
      out += trimmed;
      out += '\n';
    }
  }
}

}  // namespace

std::string ExtractWithPatternScan(std::string_view data) {
  std::string text(data);
  RE2::GlobalReplace(&text, stream_body(), "");
  std::erase_if(text, [](char c) { return is_dropped_control(static_cast<unsigned char>(c)); });

  std::string kept;
  collect_literals(text, kept);
  re2::StringPiece input(text);
  re2::StringPiece array;
  while (RE2::FindAndConsume(&input, bracket_array(), &array)) {
    collect_literals(std::string_view(array.data(), array.size()), kept);
  }
  // The escapes that PDF strings use for line breaks and tabs, in their plain form.
  replace_all(kept, R"(\n)", "\n");
  replace_all(kept, R"(\r)", "");
  replace_all(kept, R"(\t)", " ");
  return tidy_lines(kept);
}

}  // namespace quenlo::pdfutil
