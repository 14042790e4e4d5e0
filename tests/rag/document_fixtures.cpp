/*
 * Builds PDF, zip and Word files in memory as byte strings, so that tests can control their exact
 * contents. The PDF is assembled by hand: its objects are collected first, then written out while
 * their byte offsets are noted, and the cross-reference table is made from those offsets. Word
 * documents are XML parts packed by the zip writer, which goes through a temporary file and throws
 * when libzip reports an error.
 */
#include "document_fixtures.h"

#include <zip.h>

#include <fmt/format.h>

#include <stdexcept>

#include "support/temp_dir.h"

namespace quenlo::testing {

std::string make_pdf(const std::vector<std::string>& page_texts, const std::string& title, size_t padding) {
  std::vector<std::string> objects;  // object i + 1
  std::string kids;
  // Objects 1 to 3 are the catalog, the page tree and the font. Page i is then object 4 + 2i and
  // its content 5 + 2i, so the second page is 6 with content 7. Another object placed before the
  // pages would require a new start number here.
  const size_t first_page = 4;
  for (size_t i = 0; i < page_texts.size(); ++i) kids += fmt::format("{} 0 R ", first_page + 2 * i);
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, page_texts.size()));
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (size_t i = 0; i < page_texts.size(); ++i) {
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents {} 0 R >>",
        first_page + 2 * i + 1));
    // The text goes into a PDF literal string as given, so a backslash or an unbalanced
    // parenthesis in it would be read as PDF syntax.
    const std::string content =
        page_texts[i].empty() ? "" : fmt::format("BT /F1 12 Tf 72 720 Td ({}) Tj ET", page_texts[i]);
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content));
  }
  // Added after the pages so that their computed numbers stay valid.
  if (padding > 0) objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", padding, std::string(padding, 'x')));
  // Must remain the last object pushed: the trailer refers to it by the total number of objects.
  if (!title.empty()) objects.push_back(fmt::format("<< /Title ({}) /Producer (quenlo tests) >>", title));

  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, since the table needs the position of the object's
    // first byte.
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const size_t xref = pdf.size();
  // Entry 0 is the head of the free list that the format requires, so the table and /Size count
  // one more than the objects.
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // Each entry must be exactly 20 bytes long, because readers find entries by multiplication; the
  // blank before the line break is part of that length.
  for (size_t offset : offsets) pdf += fmt::format("{:010d} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R{} >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1,
                     title.empty() ? "" : fmt::format(" /Info {} 0 R", objects.size()), xref);
  return pdf;
}

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Holds the archive until its bytes have been read; the directory object is destroyed after the
  // return value is made.
  TempDir dir;
  const auto path = dir / "archive.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& [name, content] : entries) {
    // The final 0 tells libzip not to free the buffer. It does not copy the data either, so
    // `entries` must stay alive and unchanged until zip_close.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      throw std::runtime_error("zip_file_add failed");
    }
  }
  // The archive is written to disk here, so it can be read only after this succeeds.
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  return read_file(path);
}

std::string document_xml(const std::vector<std::string>& paragraphs) {
  std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      "\n"
      R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
  for (const auto& paragraph : paragraphs) xml += "<w:p><w:r><w:t>" + paragraph + "</w:t></w:r></w:p>";
  return xml + "</w:body></w:document>";
}

std::string make_docx(const std::vector<std::string>& paragraphs) {
  return make_zip({{"[Content_Types].xml", R"(<?xml version="1.0"?><Types/>)"},
                   {"word/document.xml", document_xml(paragraphs)}});
}

std::filesystem::path fixture_path(const std::string& name) {
  return std::filesystem::path(RAG_FIXTURES_DIR) / name;
}

}  // namespace quenlo::testing
