/*
 * Turns a file or a ready text into stored, embedded chunks plus a catalogue record. The entry
 * points form a chain: Base64 or a path yields bytes, the bytes are parsed to text, and
 * IngestDocumentWithMeta does the rest. It chunks the text twice, first to count and then to embed
 * and store through a BatchWriter. The catalogue record is written last, so it describes a
 * document whose chunks are all in place; if that write fails, the chunks are removed again.
 */
#include "rag/document_pipeline.h"

#include <chrono>

#include "common/file_io.h"
#include "common/log.h"
#include "common/quote_text.h"
#include "common/time_text.h"
#include "rag/document_pipeline_base64.h"
#include "rag/document_pipeline_batches.h"
#include "rag/file_parser.h"

namespace quenlo::rag {
namespace {

// Present-day times in nanoseconds have 19 digits, so comparing two such IDs as text also compares
// their times.
std::string new_document_id() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return fmt::format("doc_{}", std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// A dry run of the chunker that drops every text. It gives the total before anything is embedded,
// and it agrees with the later pass only because both get the same cleaned text and the same
// options.
int64_t count_chunks(std::string_view text, const ChunkOptions& options) {
  int64_t count = 0;
  ForEachChunk(text, options, [&](std::string) {
    ++count;
    return true;
  });
  return count;
}

// Vectors of two models are not comparable even at the same dimension: say so when a knowledge
// base receives a document embedded by another model than its earlier ones.
void warn_on_model_change(DocumentStore* documents, const std::string& collection, const std::string& model) {
  // Without a catalogue or a model name there is nothing to compare.
  if (documents == nullptr || model.empty()) return;
  auto records = documents->List(collection);
  // A catalogue that cannot be listed costs only the warning; the ingestion goes on.
  if (!records) return;
  for (const auto& record : *records) {
    // Records that name no model are passed over, as nothing is known about them. The first
    // differing record ends the search, so an upload logs this at most once.
    if (!record.EmbeddingModel.empty() && record.EmbeddingModel != model) {
      log::warn("[rag] knowledge base holds documents embedded by another model",
                {{"collection", collection}, {"model", model}, {"previous_model", record.EmbeddingModel}});
      return;
    }
  }
}

// Embeds and stores every chunk; on failure nothing of the document stays stored.
Result<int64_t> store_chunks(const Context& ctx, const IngestTarget& target, const std::string& document_id,
                             const DocumentInput& document, const ChunkOptions& options, int64_t total,
                             const IngestProgress& progress) {
  // The writer keeps references to ctx and target, so both must outlive it.
  BatchWriter writer(ctx, target, document_id, document.FileName);
  // Runs one write and tells the progress when it stored a batch.
  const auto reported = [&](auto write) {
    // Most calls to Add only queue a text and leave the count as it was, so comparing it before
    // and after shows whether a batch went out. With 70 chunks the progress hears 32 and 64 from
    // Add, then 70 from the final Flush.
    const int64_t before = writer.stored();
    Status done = write();
    if (done && progress && writer.stored() != before) progress(writer.stored(), total);
    return done;
  };
  Status stored;
  ForEachChunk(document.Text, options, [&](std::string chunk) {
    stored = reported([&] { return writer.Add(std::move(chunk)); });
    // Returning false stops the chunker at the first failure, so no further text is cut or
    // embedded.
    return stored.has_value();
  });
  // Stores the last, partly filled batch. When the chunk count is a multiple of the batch size
  // nothing is queued, and the call succeeds without a progress report.
  if (stored) stored = reported([&] { return writer.Flush(); });
  if (!stored) {
    // Earlier batches are already in the store, so they must be taken out before the error is
    // returned.
    writer.Discard();
    return std::unexpected(stored.error());
  }
  return writer.stored();
}

}  // namespace

Result<IngestResult> IngestDocumentWithMeta(const Context& ctx, const IngestTarget& target, DocumentInput document,
                                            int64_t file_size, const IngestProgress& progress) {
  const std::string document_id = document.ID.empty() ? new_document_id() : document.ID;
  // Sanitized once here, so that counting and storing cut the text by the same limits.
  const ChunkOptions options = document.Chunking.sanitized();
  // Changes the text in place and must come before both chunking passes, or the total would not
  // match what is stored.
  CleanText(document.Text);
  const int64_t total = count_chunks(document.Text, options);
  // Checked before the embedder or the store is touched, so an empty document leaves no trace.
  if (total == 0) return fail("no chunks produced from document");
  log::info("[rag] document chunked", {{"collection", target.collection}, {"docID", document_id}, {"chunks", total}});

  const std::string model = target.embedder.ModelName();
  warn_on_model_change(target.documents, target.collection, model);
  if (progress) progress(0, total);
  auto stored = store_chunks(ctx, target, document_id, document, options, total, progress);
  if (!stored) return std::unexpected(stored.error());

  if (target.documents != nullptr) {
    DocumentMeta meta{.ID = document_id,
                      .Collection = target.collection,
                      .FileName = document.FileName,
                      .FileSize = file_size,
                      .MimeType = document.MimeType,
                      .ChunkCount = total,
                      .IngestedAt = format_rfc3339(std::chrono::system_clock::now()),
                      .EmbeddingModel = model};
    // A document without its record could be neither listed nor deleted by the user.
    if (auto put = target.documents->Put(meta); !put) {
      log::warn("[rag] failed to store document meta", {log::err(put.error()), {"docID", document_id}});
      // Undoes the stored chunks. If that fails too it is only logged, and the caller still gets
      // the error of the catalogue write, which came first.
      if (auto removed = target.store.DeleteDocument(target.collection, document_id); !removed) {
        log::error("[rag] failed to remove a partly stored document",
                   {log::err(removed.error()), {"collection", target.collection}, {"docID", document_id}});
      }
      return wrap(put.error(), "store document meta");
    }
  }
  log::info("[rag] document ingested", {{"collection", target.collection}, {"docID", document_id}, {"stored", *stored}});
  return IngestResult{target.collection, document_id, total, *stored};
}

Result<IngestResult> IngestFile(const Context& ctx, const IngestTarget& target, std::string_view file_name,
                                std::string content, std::string_view mime_type, const ChunkOptions& chunking,
                                const IngestProgress& progress) {
  // Taken before the content is moved into the parser; the record holds the size of the file, not
  // of its text.
  const auto file_size = static_cast<int64_t>(content.size());
  auto text = ParseFileFromBytes(std::move(content), file_name);
  if (!text) return wrap(text.error(), "parse file " + quoteText(file_name));
  // Tells a file without text apart from a text that yields no chunks, which
  // IngestDocumentWithMeta reports in its own words.
  if (text->empty()) return failf("file {} produced no text content", quoteText(file_name));
  return IngestDocumentWithMeta(ctx, target,
                                {.ID = "",
                                 .Text = std::move(*text),
                                 .FileName = std::string(file_name),
                                 .MimeType = std::string(mime_type),
                                 .Chunking = chunking},
                                file_size, progress);
}

Result<IngestResult> IngestFileAt(const Context& ctx, const IngestTarget& target, const std::filesystem::path& path,
                                  std::string_view file_name, std::string_view mime_type, const ChunkOptions& chunking,
                                  const IngestProgress& progress) {
  auto content = readFile(path);
  if (!content) return wrap(content.error(), "read " + quoteText(file_name));
  return IngestFile(ctx, target, file_name, std::move(*content), mime_type, chunking, progress);
}

Result<IngestResult> IngestFileFromBase64(const Context& ctx, const IngestTarget& target, std::string_view file_name,
                                          std::string_view content_base64, std::string_view mime_type,
                                          const ChunkOptions& chunking) {
  auto content = DecodeBase64(content_base64);
  if (!content) return wrap(content.error(), "decode base64 for " + quoteText(file_name));
  // No progress callback is passed on, so this path reports none.
  return IngestFile(ctx, target, file_name, std::move(*content), mime_type, chunking);
}

}  // namespace quenlo::rag
