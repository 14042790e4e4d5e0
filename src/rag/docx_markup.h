// The markup clean-up behind ParseDOCX, kept apart so it can be fed block by block.
#pragma once

#include <string>
#include <string_view>

namespace quenlo::rag {

// Removes the tags of an XML text given in blocks. A tag is "<", at least one character other
// than ">", then ">"; each becomes one blank. A blank next to another blank is not repeated,
// which the white-space clean-up would fold anyway. A "<" that is never closed stays text.
// finish() then decodes &amp; &lt; &gt; &quot; &apos; &#10; &#13; &#9;, each everywhere and
// in that order; no other entity is decoded.
class TagStripper {
 public:
  void feed(std::string_view block);
  std::string finish() &&;

 private:
  void append_blank();

  std::string text_;
  std::string pending_;  // an open tag, "<" included
  bool in_tag_ = false;
};

// All of `xml` through a TagStripper.
std::string StripXMLTags(std::string_view xml);

// CR LF and lone CR become LF, runs of blanks, tabs and form feeds one blank; then every line
// is trimmed and empty lines are dropped.
std::string CleanWhitespace(std::string_view text);

}  // namespace quenlo::rag
