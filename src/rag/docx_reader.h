// The text of a Word document (.docx): the body part "word/document.xml" with its markup
// turned into blanks and its white space tidied. Every tag becomes one blank, so paragraphs do
// not become lines: a document reads as one line. The body part is read in blocks and never
// beyond kMaxDocumentXmlBytes, so an archive that inflates to gigabytes costs no more memory
// than that.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quenlo::rag {

// Larger than any real body part (a long book is a few tens of MiB of XML).
inline constexpr size_t kMaxDocumentXmlBytes = size_t{128} << 20;

// Errors: "failed to open docx as zip: …", "word/document.xml not found in docx",
// "failed to open word/document.xml: …", "failed to read word/document.xml: …" (also when the
// part inflates beyond the limit), "no text content extracted from docx".
Result<std::string> ParseDOCX(std::string_view bytes);

}  // namespace quenlo::rag
