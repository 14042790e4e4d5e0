// Small real documents made on the fly for the extraction and ingestion tests: PDF files with
// text on their pages or only in their dictionaries, zip archives and Word documents.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quenlo::testing {

// A PDF 1.4 file with one page per text, drawn in Helvetica (an empty text gives a blank
// page), and an Info dictionary holding `title` when it is not empty. `padding` bytes go into
// a stream object no page uses, for a file as large as a scanned one with little text.
std::string make_pdf(const std::vector<std::string>& page_texts, const std::string& title = "", size_t padding = 0);

// A zip archive holding the given (name, content) entries, deflated.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries);

// The body part of a Word document with one paragraph per text (texts are put in as given,
// so they may carry markup or entities).
std::string document_xml(const std::vector<std::string>& paragraphs);

// A Word document with the body part of document_xml.
std::string make_docx(const std::vector<std::string>& paragraphs);

// A committed fixture file of tests/rag/fixtures.
std::filesystem::path fixture_path(const std::string& name);

}  // namespace quenlo::testing
