/*
 * Opens a .docx held in memory as a zip archive, looks up its body part by name and streams the
 * unpacked bytes through a TagStripper, whose text CleanWhitespace then tidies. Each step hands on
 * a Result, and the first failure ends the parse with its message. The archive refers to the
 * caller's bytes without copying them, so these must stay alive until ParseDOCX returns.
 */
#include "rag/docx_reader.h"

#include <memory>
#include <optional>

#include <zip.h>

#include "rag/docx_markup.h"

namespace quenlo::rag {
namespace {

constexpr std::string_view kBodyPart = "word/document.xml";

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

// Copies the message before zip_error_fini, which may free the string it came from. The error is
// used up afterwards, so a failing path calls this once.
std::string error_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

Result<Archive> open_archive(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) return failf("failed to open docx as zip: {}", error_text(&error));
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    // The archive takes over the source only when opening succeeds; on failure it still has to be
    // freed here.
    zip_source_free(source);
    return failf("failed to open docx as zip: {}", error_text(&error));
  }
  zip_error_fini(&error);
  return Archive(archive);
}

// The first entry with exactly this name, in archive order.
std::optional<zip_uint64_t> find_entry(zip_t* archive, std::string_view name) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    const char* entry_name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    // Null is ruled out first, since comparing a string_view with a null pointer is undefined.
    if (entry_name != nullptr && entry_name == name) return index;
  }
  return std::nullopt;
}

Result<std::string> read_body_text(zip_t* archive, zip_uint64_t index) {
  Entry entry(zip_fopen_index(archive, index, 0));
  if (!entry) return failf("failed to open word/document.xml: {}", zip_strerror(archive));
  TagStripper stripper;
  std::string block(size_t{64} << 10, '\0');
  size_t total = 0;
  while (true) {
    const zip_int64_t got = zip_fread(entry.get(), block.data(), block.size());
    if (got < 0) return failf("failed to read word/document.xml: {}", zip_file_strerror(entry.get()));
    if (got == 0) break;
    total += static_cast<size_t>(got);
    // Checked before the block is fed, so the stripper is never given bytes beyond the limit; a
    // part of exactly 128 MiB still passes.
    if (total > kMaxDocumentXmlBytes) {
      return failf("failed to read word/document.xml: larger than {} MiB uncompressed", kMaxDocumentXmlBytes >> 20);
    }
    stripper.feed(std::string_view(block.data(), static_cast<size_t>(got)));
  }
  return std::move(stripper).finish();
}

}  // namespace

Result<std::string> ParseDOCX(std::string_view bytes) {
  auto archive = open_archive(bytes);
  if (!archive) return std::unexpected(archive.error());
  auto index = find_entry(archive->get(), kBodyPart);
  if (!index) return fail("word/document.xml not found in docx");
  auto body = read_body_text(archive->get(), *index);
  if (!body) return body;
  std::string text = CleanWhitespace(*body);
  if (text.empty()) return fail("no text content extracted from docx");
  return text;
}

}  // namespace quenlo::rag
