// Re-embedding: the documents of a knowledge base that another model embedded (see
// stale_documents.h) get vectors of the model in force, made from their stored chunk texts, so
// nothing is uploaded again. Chunks are embedded in chunk order, 32 to a request, as ingestion
// embeds them; the vectors replace those of the same chunk IDs, while texts, metadata and the
// keyword index stay as they are. A document's catalogue record then names the new model.
//
// Every document is either fully old or fully new at any time, whatever fails or is cancelled:
// a document's new vectors are all made before any is written, then written in one transaction.
// When the new model's vectors have another length than the collection's, every document of
// the collection (whatever model embedded it) is re-embedded and all of it is written in one
// transaction with the new dimension at the end, so the collection never holds vectors of two
// lengths and stays searchable as before until then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "rag/document_pipeline.h"

namespace quenlo::rag {

inline constexpr ErrorKind kReembedCancelled{"重新嵌入已取消"};

// The vectors of a whole collection held at once while its dimension changes. Writing them
// document by document instead would leave a collection of two dimensions between documents,
// so a larger collection is refused rather than risk running out of memory.
inline constexpr size_t kMaxHeldVectorBytes = size_t{512} << 20;

// How far one document is: told with Done = 0 once its chunk texts are read, then after every
// embedded batch. Its vectors are stored once all of them are made.
struct ReembedProgress {
  std::string FileName;
  int64_t Done = 0;   // chunks of the document embedded so far
  int64_t Total = 0;  // chunks of the document
};

struct ReembedJob {
  IngestTarget target;  // target.documents must be set
  std::function<void(const ReembedProgress&)> progress;  // may be empty
  size_t max_held_vector_bytes = kMaxHeldVectorBytes;
};

struct ReembedResult {
  int64_t Documents = 0;  // documents that got new vectors
  bool DimensionChanged = false;
};

// Re-embeds the collection's stale documents with `job.target.embedder`; none stale is no
// error. A document deleted meanwhile is skipped. Errors: kReembedCancelled once `ctx` is done;
// otherwise "重新嵌入失败: …" (embedding failures as in ingestion, "embedding model changed
// from %q to %q while re-embedding", the store's refusals, the size refusal above).
Result<ReembedResult> ReembedDocuments(const Context& ctx, const ReembedJob& job);

}  // namespace quenlo::rag
