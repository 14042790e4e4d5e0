// Documents to text: the reader chosen by extension, UTF-8 checks, and PDF text from the
// library or, failing that, from the pattern scan of the raw file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "document_fixtures.h"
#include "pdfutil/pdf_text.h"
#include "rag/file_parser.h"

namespace quenlo::rag {
namespace {

using ::testing::HasSubstr;
using testing::make_pdf;

TEST(FileExtension, IsTheLowerCasedSuffixOfTheLastPathElement) {
  // Only the last dot counts, so "archive.tar.gz" gives ".gz", and a dot in a directory name does
  // not make an extension for "readme". A name that ends in a dot gives "." rather than nothing.
  const struct {
    const char* name;
    const char* extension;
  } cases[] = {
      {"Notes.TXT", ".txt"},      {"archive.tar.gz", ".gz"}, {"a.b/readme", ""},     {"Report.PDF", ".pdf"},
      {"dir.x\\Plan.DocX", ".docx"}, {"noext", ""},           {"trailing.", "."},     {"报告.Md", ".md"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileExtension(c.name), c.extension) << c.name;
}

TEST(ParseFileFromBytes, TakesTextAndCodeAsUtf8AndRefusesOtherBytes) {
  // 0xC4 opens a two-byte UTF-8 sequence, but 0xE3 cannot continue one, so the check fails at the
  // first character.
  const std::string gbk = "\xc4\xe3\xba\xc3\xca\xc0\xbd\xe7";  // 你好世界 in GBK
  const struct {
    const char* name;
    std::string bytes;
    // Holds the expected text when ok is true and the expected error message otherwise.
    const char* text_or_error;
    bool ok;
  } cases[] = {
      {"notes.txt", "\xEF\xBB\xBFhello 世界\r\n", "\xEF\xBB\xBFhello 世界\r\n", true},  // unchanged, BOM kept
      {"main.cpp", "int main() {}\n", "int main() {}\n", true},
      {"a.b/readme", "plain", "plain", true},
      {"empty.txt", "", "", true},
      {"gbk.txt", gbk, "file content is not valid UTF-8", false},
      {"archive.tar.gz", gbk, "file content is not valid UTF-8", false},
  };
  for (const auto& c : cases) {
    auto text = ParseFileFromBytes(c.bytes, c.name);
    if (c.ok) {
      ASSERT_TRUE(text) << c.name << ": " << text.error().message();
      EXPECT_EQ(*text, c.text_or_error) << c.name;
    } else {
      ASSERT_FALSE(text) << c.name;
      EXPECT_EQ(text.error().message(), c.text_or_error) << c.name;
    }
  }
}

TEST(ParseFileFromBytes, ReadsPdfPagesThroughTheLibrary) {
  auto text = ParseFileFromBytes(make_pdf({"Hello PDF world", "", "Second page text"}), "Report.PDF");
  ASSERT_TRUE(text) << text.error().message();
  // The empty middle page adds no blank line: one newline separates the two pages that have text.
  EXPECT_EQ(*text, "Hello PDF world\nSecond page text");
}

TEST(ParseFileFromBytes, FallsBackToDictionaryStringsWhenPagesHaveNoText) {
  const std::string pdf = make_pdf({""}, "Quarterly Report 2024");
  // This must fail first, or the text below would not show that the fallback supplied it.
  EXPECT_FALSE(pdfutil::ExtractTextWithLib(pdf));
  auto text = ParseFileFromBytes(pdf, "scan.pdf");
  ASSERT_TRUE(text) << text.error().message();
  // The title passed above comes first. The second string is not an argument of this test; the
  // fixture writes it into the PDF.
  EXPECT_EQ(*text, "Quarterly Report 2024\nquenlo tests");
}

TEST(ParseFileFromBytes, ReportsPdfsWithoutAnyText) {
  // The name "bad.pdf" sends all of these to the PDF reader, so even readable plain text is
  // refused instead of being taken as text.
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"not a PDF", "just some text"},
      {"corrupt", "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 9 0 R >>\nstream\n\x01\x02\x03garbage"},
      {"truncated", make_pdf({"Cut off before the end"}).substr(0, 200)},
      {"too short", "%PD"},
  };
  for (const auto& c : cases) {
    auto text = ParseFileFromBytes(c.bytes, "bad.pdf");
    ASSERT_FALSE(text) << c.label << ": " << *text;
    EXPECT_EQ(text.error().message(), "failed to extract text from PDF: bad.pdf") << c.label;
  }
}

TEST(PdfFallback, GivesTheCallersTextOnlyForPdfDataWithoutText) {
  // The placeholder appears only when the data starts like a PDF and yields no text. Data that is
  // no PDF gives an empty string, and real text takes precedence over the placeholder.
  EXPECT_EQ(pdfutil::ExtractTextWithFallback("%PDF-1.4\n%%EOF", "[PDF]"), "[PDF]");
  EXPECT_EQ(pdfutil::ExtractTextWithFallback("plain text", "[PDF]"), "");
  EXPECT_EQ(pdfutil::ExtractTextWithFallback(make_pdf({"Body"}), "[PDF]"), "Body");
}

TEST(PdfPatternScan, KeepsLiteralStringsOutsideStreams) {
  const std::string raw =
      "%PDF-1.4\n"
      "1 0 obj << /A (A) /B (AB) /K [(Hello) (World)] /T (  Two\\nLines\\r\\tEnd  ) >> endobj\n"
      "2 0 obj << /Length 20 >>\nstream\r\nBT (Hidden text) Tj ET\r\nendstream\n"
      "3 0 obj << /C (Tab\x01\x02Gone) /U (\xe4\xb8\xad\xe6\x96\x87) >> endobj\n";
  // The single-character string "(A)" is dropped while "(AB)" stays. Escapes are decoded, outer
  // spaces are trimmed, and the carriage return with its tab shrinks to one space. Control bytes
  // vanish without leaving a gap. The strings of the array come twice, once in file order and once
  // more at the end.
  EXPECT_EQ(pdfutil::ExtractWithPatternScan(raw), "AB\nHello\nWorld\nTwo\nLines End\nTabGone\n中文\nHello\nWorld");
}

TEST(PdfPatternScan, FindsNothingInStreamsOnly) {
  // Finding nothing gives an empty string, not an error.
  EXPECT_EQ(pdfutil::ExtractWithPatternScan("%PDF-1.4\nstream\n(inside) (stream)\nendstream\n"), "");
}

}  // namespace
}  // namespace quenlo::rag
