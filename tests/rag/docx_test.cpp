// Word documents: the body part's markup turned into blanks, entities decoded in their fixed
// order, white space tidied, and archives that inflate beyond the limit refused cheaply.
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "document_fixtures.h"
#include "rag/docx_markup.h"
#include "rag/docx_reader.h"
#include "rag/file_parser.h"
#include "support/temp_dir.h"

namespace quenlo::rag {
namespace {

using ::testing::StartsWith;
using testing::make_docx;
using testing::make_zip;

// A tag turns into a blank even in the middle of a word, which is why a word split over two runs
// comes back as "Hel lo". Entities are decoded one kind after another with &amp; before &lt;, so
// "&amp;lt;" becomes "&lt;" and then "<". An entity outside the known set, such as &nbsp;, stays
// as it was written.
TEST(ParseDOCX, GivesTheBodyTextOnOneLine) {
  const struct {
    const char* label;
    std::vector<std::string> paragraphs;
    const char* text;
  } cases[] = {
      {"paragraphs", {"Hello", "World"}, "Hello World"},
      {"word split over runs", {"Hel</w:t></w:r><w:r><w:t>lo"}, "Hel lo"},
      {"entities in order", {"a &amp;lt; b &gt; &quot;c&quot; &apos;d&apos; &nbsp;"}, "a < b > \"c\" 'd' &nbsp;"},
      {"encoded breaks", {"one&#10;&#10;&#10;two&#13;&#10;three&#9;&#9;four"}, "one\ntwo\nthree four"},
      {"not a tag", {"1 <> 2 and x &lt; y"}, "1 <> 2 and x < y"},
      {"blanks and feeds", {"  spaced \f\t out  "}, "spaced out"},
      {"Chinese", {"知识库", "文档"}, "知识库 文档"},
  };
  for (const auto& c : cases) {
    auto text = ParseFileFromBytes(make_docx(c.paragraphs), "doc.docx");
    ASSERT_TRUE(text) << c.label << ": " << text.error().message();
    EXPECT_EQ(*text, c.text) << c.label;
  }
}

TEST(ParseDOCX, ReportsWhatIsMissing) {
  const struct {
    const char* label;
    std::string bytes;
    const char* error_start;
  } cases[] = {
      {"not a zip", "plain text, not an archive", "failed to open docx as zip: "},
      {"no body part", make_zip({{"word/Document.xml", "<w:t>x</w:t>"}}), "word/document.xml not found in docx"},
      {"only tags", make_zip({{"word/document.xml", "<w:document><w:body/></w:document>"}}),
       "no text content extracted from docx"},
  };
  for (const auto& c : cases) {
    // The upper-case extension must still lead to the Word reader, while the part name inside the
    // archive is matched by exact case: word/Document.xml does not count as the body.
    auto text = ParseFileFromBytes(c.bytes, "doc.DOCX");
    ASSERT_FALSE(text) << c.label;
    EXPECT_THAT(text.error().message(), StartsWith(c.error_start)) << c.label;
  }
}

TEST(ParseDOCX, TakesTheFirstBodyPartOnly) {
  auto text = ParseDOCX(make_zip({{"word/styles.xml", "<s>styles</s>"},
                                  {"word/document.xml", "<w:t>first</w:t>"},
                                  {"word/footer.xml", "<w:t>footer</w:t>"}}));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "first");
}

// On Linux ru_maxrss is in KiB and is the high-water mark of the whole process. It never falls, so
// a difference of two readings shows only growth beyond the earlier peak.
long peak_resident_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// bomb.docx (made by fixtures/make_bomb_docx.py) inflates from 140 KB to 136 MiB.
TEST(ParseDOCX, RefusesABodyPartThatInflatesBeyondTheLimitWithoutHoldingIt) {
  const std::string bytes = testing::read_file(testing::fixture_path("bomb.docx"));
  // Guards against an empty or truncated fixture, which would fail to parse for another reason.
  ASSERT_GT(bytes.size(), 100'000u);
  const long before = peak_resident_kib();
  auto text = ParseDOCX(bytes);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "failed to read word/document.xml: larger than 128 MiB uncompressed");
  // The allowance of 32 MiB is a quarter of the 128 MiB limit, so a reader that buffered the body
  // up to the limit before refusing would fail here.
  EXPECT_LT(peak_resident_kib() - before, 32 * 1024);
}

TEST(StripXMLTags, TurnsEachTagIntoOneBlankAndLeavesAnOpenBracket) {
  EXPECT_EQ(StripXMLTags("<a>x</a><b/>y"), " x y");
  EXPECT_EQ(StripXMLTags("x <unclosed y"), "x <unclosed y");
  EXPECT_EQ(StripXMLTags("a<b\nc>d"), "a d");
}

// CRLF and a lone CR both count as one line break, and lines holding nothing but blanks vanish.
// The ideographic space U+3000 is trimmed like an ASCII blank.
TEST(CleanWhitespace, NormalisesBreaksAndDropsEmptyLines) {
  EXPECT_EQ(CleanWhitespace("a\r\nb\rc\n\n\n\nd"), "a\nb\nc\nd");
  EXPECT_EQ(CleanWhitespace(" \t x \t y \n\n  \n z\u3000"), "x y\nz");
}

}  // namespace
}  // namespace quenlo::rag
