/*
 * Picks a reader from the lower-cased extension and returns the file's text or an error. Listed
 * text and code extensions share one path with unknown ones, which passes the bytes on unchanged
 * once they prove to be valid UTF-8; only .pdf and .docx are converted. A binary file with an
 * unknown extension therefore normally fails at the UTF-8 check.
 */
#include "rag/file_parser.h"

#include <algorithm>
#include <array>

#include "common/utf8.h"
#include "pdfutil/pdf_text.h"
#include "rag/docx_reader.h"

namespace quenlo::rag {
namespace {

constexpr std::array<std::string_view, 13> kTextExtensions = {
    ".txt", ".md", ".csv", ".json", ".xml", ".html", ".yaml", ".yml", ".toml", ".ini", ".cfg", ".log", ".sql"};
constexpr std::array<std::string_view, 14> kCodeExtensions = {
    ".go", ".py", ".js", ".ts", ".java", ".c", ".cpp", ".h", ".rs", ".sh", ".rb", ".php", ".swift", ".kt"};

// Compares exactly, so the extension has to come lower-cased and with its dot: neither "txt" nor
// ".TXT" is found.
template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

Result<std::string> parse_as_text(std::string bytes) {
  if (!utf8::is_valid(bytes)) return fail("file content is not valid UTF-8");
  return bytes;
}

}  // namespace

std::string FileExtension(std::string_view file_name) {
  const size_t separator = file_name.find_last_of("/\\");
  // The directories go first, or the dot in "a.b/readme" would start an extension. Of several dots
  // the last counts: "archive.tar.gz" gives ".gz".
  if (separator != std::string_view::npos) file_name.remove_prefix(separator + 1);
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return utf8::to_lower(file_name.substr(dot));
}

bool IsTextExtension(std::string_view extension) { return contains(kTextExtensions, extension); }
bool IsCodeExtension(std::string_view extension) { return contains(kCodeExtensions, extension); }

Result<std::string> ParseFileFromBytes(std::string bytes, std::string_view file_name) {
  const std::string extension = FileExtension(file_name);
  if (IsTextExtension(extension) || IsCodeExtension(extension)) return parse_as_text(std::move(bytes));
  if (extension == ".pdf") {
    std::string text = pdfutil::ExtractTextWithFallback(bytes, "");
    if (text.empty()) return failf("failed to extract text from PDF: {}", file_name);
    return text;
  }
  if (extension == ".docx") return ParseDOCX(bytes);
  return parse_as_text(std::move(bytes));
}

}  // namespace quenlo::rag
