// Ingestion: an uploaded file becomes a searchable document of a knowledge base. The file is
// decoded and parsed to text, the text is chunked, the chunks are embedded 32 at a time, and
// each embedded batch is stored at once (vector, text and metadata together) before the next
// is cut, so only the document's text and one batch are held in memory. A failure after the
// first batch removes what the document had stored. Finally the catalogue gets its record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "rag/chunker.h"
#include "rag/document_store.h"
#include "rag/embedder.h"
#include "rag/vector_store.h"

namespace quenlo::rag {

inline constexpr size_t kEmbeddingBatchSize = 32;

struct IngestResult {
  std::string CollectionName;
  std::string DocumentID;
  int64_t TotalChunks = 0;   // chunks produced
  int64_t StoredChunks = 0;  // vectors stored
};

// Where a document goes. `documents` may be null (no catalogue record is then written).
struct IngestTarget {
  VectorStore& store;
  DocumentStore* documents;
  Embedder& embedder;
  std::string collection;
};

// Told once the document is chunked (stored = 0) and after every stored batch, so a long upload
// can show how far it is.
using IngestProgress = std::function<void(int64_t stored, int64_t total)>;

struct DocumentInput {
  std::string ID;  // empty: "doc_<nanoseconds since the epoch>"
  std::string Text;
  std::string FileName;
  std::string MimeType;
  ChunkOptions Chunking;
};

// Decodes standard Base64, then IngestFile. Error: "decode base64 for %q: …".
Result<IngestResult> IngestFileFromBase64(const Context& ctx, const IngestTarget& target, std::string_view file_name,
                                          std::string_view content_base64, std::string_view mime_type,
                                          const ChunkOptions& chunking);

// Parses the file (by its name's extension) and ingests its text. Errors: "parse file %q: …",
// "file %q produced no text content".
Result<IngestResult> IngestFile(const Context& ctx, const IngestTarget& target, std::string_view file_name,
                                std::string content, std::string_view mime_type, const ChunkOptions& chunking,
                                const IngestProgress& progress = {});

// IngestFile of the file at `path` (a streamed upload), read once. Error: "read %q: …".
Result<IngestResult> IngestFileAt(const Context& ctx, const IngestTarget& target, const std::filesystem::path& path,
                                  std::string_view file_name, std::string_view mime_type, const ChunkOptions& chunking,
                                  const IngestProgress& progress = {});

// Chunks, embeds and stores a document's text. A cancelled `ctx` ends it between batches with
// the context's error, nothing of the document left stored. Errors: "no chunks produced from
// document", "embedding batch %d-%d failed: …", "embedding count mismatch: got %d vectors for
// %d chunks", "create collection failed: …", "add vectors failed: …", "store document meta: …".
Result<IngestResult> IngestDocumentWithMeta(const Context& ctx, const IngestTarget& target, DocumentInput document,
                                            int64_t file_size, const IngestProgress& progress = {});

}  // namespace quenlo::rag
