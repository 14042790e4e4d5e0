// Markup to plain text: tags, entities, character references and white space.
#include "search/strip_html.h"

#include <gtest/gtest.h>

namespace quenlo::search {
namespace {

struct Case {
  std::string input;
  std::string output;
};

TEST(StripHTML, CleansMarkupEntitiesAndReferences) {
  const Case cases[] = {
      {"Tom &amp; Jerry &#8212; &#x4e2d;", "Tom & Jerry — 中"},
      {"<b>bold</b> and <a href=\"x\">link</a>", "bold and link"},
      {"&amp;lt;b&amp;gt;", "<b>"},
      {"&lt;script&gt;alert(1)&lt;/script&gt;", "<script>alert(1)</script>"},  // text, not markup
      {"a&nbsp;&nbsp; b", "a b"},
      {"&ensp;x&thinsp;&middot;&mdash;&ndash;&quot;&#39;&emsp;", "x ·—–\"'"},
      {"line\n\t break\r\n\f", "line break"},
      {"\u3000\u00A0 full-width blanks trimmed \u2003\u3000", "full-width blanks trimmed"},
      {"inner\u3000blank stays", "inner\u3000blank stays"},
      // A decimal reference may produce a hexadecimal one, which the second pass decodes.
      {"&#38;#x41;", "A"},
      {"&#0065; &#x00000041;", "A A"},
      {"&#1114110;", "\U0010FFFE"},
      {"&#xD800; &#57343;", "\uFFFD \uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(stripHTML(c.input), c.output) << c.input;
}

TEST(StripHTML, LeavesWhatItCannotDecodeAsWritten) {
  const Case cases[] = {
      {"&#0; and &#99999999;", "&#0; and &#99999999;"},
      {"&#X4E2D;", "&#X4E2D;"},
      {"&#1114111; &#x110000;", "&#1114111; &#x110000;"},
      {"&#123456789012345678901234567890;", "&#123456789012345678901234567890;"},
      {"&#x41 &#65 &#; &#x;", "&#x41 &#65 &#; &#x;"},
      {"&unknown; &AMP;", "&unknown; &AMP;"},
      {"x <> y, and <unclosed", "x <> y, and <unclosed"},
      {"1 < 2 and 3 > 2", "1 2"},  // anything between '<' and '>' is a tag
      {"a<b<c>d", "ad"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(stripHTML(c.input), c.output) << c.input;
}

}  // namespace
}  // namespace quenlo::search
