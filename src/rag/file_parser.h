// Documents to plain text for the knowledge base. The reader is chosen by the file name's
// extension: text and source code are taken as UTF-8, Word documents (.docx) are unzipped and
// stripped of their XML, PDF files go to the PDF reader. Pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace quenlo::rag {

// The lower-cased extension of the last path element ("/" and "\" both separate), dot
// included: "Notes.TXT" → ".txt", "a.b/readme" → "".
std::string FileExtension(std::string_view file_name);

// Plain text and source-code extensions, read as UTF-8.
bool IsTextExtension(std::string_view extension);
bool IsCodeExtension(std::string_view extension);

// The text of a file. Unknown extensions are read as text. Errors: "file content is not valid
// UTF-8", "failed to extract text from PDF: <name>", and the .docx errors of ParseDOCX.
// Text files are moved through without a copy.
Result<std::string> ParseFileFromBytes(std::string bytes, std::string_view file_name);

}  // namespace quenlo::rag
