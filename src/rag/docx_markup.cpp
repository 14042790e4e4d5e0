// Markup and white-space clean-up of a Word document's body text. The tag stripper works on a
// stream of blocks so the reader never holds the whole XML part.
#include "rag/docx_markup.h"

#include "pdfutil/text_lines.h"
#include <utility>

namespace quenlo::rag {

void TagStripper::feed(std::string_view block) {
  for (char c : block) {
    if (in_tag_) {
      if (c != '>') {
        pending_ += c;
        continue;
      }
      in_tag_ = false;
      if (pending_.size() > 1) {
        append_blank();
      } else {
        text_ += "<>";  // "<>" is no tag: the pattern needs one character inside
      }
      pending_.clear();
    } else if (c == '<') {
      in_tag_ = true;
      pending_ = "<";
    } else if (c == ' ') {
      append_blank();
    } else {
      text_ += c;
    }
  }
}

std::string TagStripper::finish() && {
  text_ += pending_;  // a "<" never closed is text
  pending_.clear();
  for (auto [entity, plain] : {std::pair{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""},
                               {"&apos;", "'"}, {"&#10;", "\n"}, {"&#13;", "\r"}, {"&#9;", "\t"}}) {
    pdfutil::replace_all(text_, entity, plain);
  }
  return std::move(text_);
}

// The white-space clean-up later turns any run of blanks into one; folding them here already
// keeps a part made of millions of tags or blanks small.
void TagStripper::append_blank() {
  if (text_.empty() || text_.back() != ' ') text_ += ' ';
}

std::string StripXMLTags(std::string_view xml) {
  TagStripper stripper;
  stripper.feed(xml);
  return std::move(stripper).finish();
}

std::string CleanWhitespace(std::string_view text) {
  std::string folded;
  folded.reserve(text.size());
  bool in_blanks = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      if (i + 1 >= text.size() || text[i + 1] != '\n') folded += '\n';
      in_blanks = false;
    } else if (c == ' ' || c == '\t' || c == '\f') {
      if (!in_blanks) folded += ' ';
      in_blanks = true;
    } else {
      folded += c;
      in_blanks = false;
    }
  }
  return pdfutil::tidy_lines(folded);
}

}  // namespace quenlo::rag
