/*
 * Recomputes the vectors of documents whose catalogue record marks them stale for the embedder's
 * current model, using the chunk texts already in the store. The first stale document is embedded
 * up front, and its vector size picks the path. If the size fits, ReplaceEach stores one document
 * at a time; if it differs, ReplaceAll embeds every catalogued document and swaps all vectors in
 * one store call. On both paths the model name is recorded only after the vectors are stored, so
 * an interrupted run does not mark unfinished documents as done.
 */
#include "rag/reembed.h"

#include <algorithm>

#include "common/log.h"
#include "common/quote_text.h"
#include "rag/document_pipeline_batches.h"
#include "rag/stale_documents.h"

namespace quenlo::rag {
namespace {

// One document's new vectors, parallel to its chunk IDs.
struct DocumentVectors {
  std::vector<std::string> ids;
  Vectors vectors;

  // 0 for a document without chunks, which Run takes as nothing to compare.
  size_t Dim() const { return vectors.empty() ? 0 : vectors.front().size(); }
};

// One run for one model name, fixed at construction. It keeps references to the context and the
// job, so both must outlive it.
class Reembedding {
 public:
  Reembedding(const Context& ctx, const ReembedJob& job, std::string model)
      : ctx_(ctx), job_(job), target_(job.target), model_(std::move(model)) {}

  Result<ReembedResult> Run(const std::vector<DocumentMeta>& records);

 private:
  Result<DocumentVectors> Embed(const DocumentMeta& meta);
  Result<int64_t> ReplaceEach(const std::vector<const DocumentMeta*>& stale, DocumentVectors first);
  Result<int64_t> ReplaceAll(const std::vector<DocumentMeta>& records, const DocumentMeta& first_meta,
                             DocumentVectors first);
  Status CheckHeldSize(const std::vector<DocumentMeta>& records, size_t dim) const;
  Status RecordModel(const DocumentMeta& meta);
  void Report(const DocumentMeta& meta, size_t done, size_t total) const;

  const Context& ctx_;
  const ReembedJob& job_;
  const IngestTarget& target_;
  const std::string model_;
};

Result<ReembedResult> Reembedding::Run(const std::vector<DocumentMeta>& records) {
  std::vector<const DocumentMeta*> stale;
  for (const auto& record : records) {
    // Points into `records`, which the caller keeps unchanged for the whole run.
    if (IsStaleEmbedding(record, model_)) stale.push_back(&record);
  }
  if (stale.empty()) return ReembedResult{};
  auto dim = target_.store.CollectionDim(target_.collection);
  if (!dim) return std::unexpected(dim.error());
  log::info("[rag] re-embedding documents",
            {{"collection", target_.collection}, {"model", model_}, {"documents", stale.size()}});
  // The first document's vectors tell whether the new model keeps the collection's dimension.
  auto first = Embed(*stale.front());
  if (!first) return std::unexpected(first.error());
  // A collection holds vectors of one size, so a move from, say, 768 to 1024 means redoing
  // documents that are not stale too. A zero on either side leaves nothing to compare.
  if (*dim != 0 && first->Dim() != 0 && first->Dim() != static_cast<size_t>(*dim)) {
    log::info("[rag] embedding dimension changed, re-embedding the whole collection",
              {{"collection", target_.collection}, {"from", *dim}, {"to", first->Dim()}});
    auto replaced = ReplaceAll(records, *stale.front(), std::move(*first));
    if (!replaced) return std::unexpected(replaced.error());
    return ReembedResult{*replaced, true};
  }
  auto replaced = ReplaceEach(stale, std::move(*first));
  if (!replaced) return std::unexpected(replaced.error());
  return ReembedResult{*replaced, false};
}

Result<DocumentVectors> Reembedding::Embed(const DocumentMeta& meta) {
  auto chunks = target_.store.DocumentChunks(target_.collection, meta.ID);
  if (!chunks) return std::unexpected(chunks.error());
  DocumentVectors out;
  std::vector<std::string> texts;
  // Both lists grow in step, so position i in `ids`, `texts` and later `out.vectors` means the
  // same chunk.
  for (auto& chunk : *chunks) {
    out.ids.push_back(std::move(chunk.ID));
    texts.push_back(std::move(chunk.Text));
  }
  Report(meta, 0, texts.size());
  for (size_t first = 0; first < texts.size(); first += kEmbeddingBatchSize) {
    // The last batch takes what is left: with batches of B, a document of 2B + 1 chunks goes out
    // as B, B and 1.
    const size_t count = std::min(kEmbeddingBatchSize, texts.size() - first);
    auto vectors = EmbedChunkBatch(ctx_, target_.embedder, std::span(texts).subspan(first, count),
                                   static_cast<int64_t>(first));
    if (!vectors) return std::unexpected(vectors.error());
    std::ranges::move(*vectors, std::back_inserter(out.vectors));
    Report(meta, first + count, texts.size());
  }
  // Vectors of two models within one document would be neither old nor new.
  if (auto now = target_.embedder.ModelName(); now != model_) {
    // The name is compared after the last batch, so a switch at an earlier point that is still in
    // effect discards the whole document before anything is stored.
    return failf("embedding model changed from {} to {} while re-embedding", quoteText(model_), quoteText(now));
  }
  return out;
}

// Documents finished before an error or a cancellation keep their new vectors and model name; only
// the remaining ones still carry the old name.
Result<int64_t> Reembedding::ReplaceEach(const std::vector<const DocumentMeta*>& stale, DocumentVectors first) {
  int64_t replaced = 0;
  for (size_t i = 0; i < stale.size(); ++i) {
    const DocumentMeta& meta = *stale[i];
    // The first document was already embedded in Run, and its vectors are moved out here exactly
    // once.
    auto vectors = i == 0 ? Result<DocumentVectors>(std::move(first)) : Embed(meta);
    if (!vectors) return std::unexpected(vectors.error());
    auto stored = target_.store.ReplaceDocumentVectors(target_.collection, meta.ID, vectors->ids, vectors->vectors);
    if (!stored && stored.error().is(kDocumentNotStored)) {
      log::info("[rag] document deleted while re-embedding, skipped",
                {{"collection", target_.collection}, {"docID", meta.ID}});
      // Not counted in the result, and no model name is recorded for it.
      continue;
    }
    if (!stored) return std::unexpected(stored.error());
    // Must follow the vector write: if it fails, the record keeps the old model name although the
    // vectors are new, and the document can be redone, whereas the reverse order could pass off
    // old vectors as new.
    if (auto recorded = RecordModel(meta); !recorded) return std::unexpected(recorded.error());
    ++replaced;
  }
  return replaced;
}

Result<int64_t> Reembedding::ReplaceAll(const std::vector<DocumentMeta>& records, const DocumentMeta& first_meta,
                                        DocumentVectors first) {
  // Every vector is held in memory until the single write below, so the size is checked before the
  // rest is embedded.
  if (auto fits = CheckHeldSize(records, first.Dim()); !fits) return std::unexpected(fits.error());
  std::vector<std::string> ids;
  Vectors vectors;
  for (const auto& meta : records) {
    // Matched by ID because the first stale document may stand anywhere among all the records.
    auto document = meta.ID == first_meta.ID ? Result<DocumentVectors>(std::move(first)) : Embed(meta);
    if (!document) return std::unexpected(document.error());
    std::ranges::move(document->ids, std::back_inserter(ids));
    std::ranges::move(document->vectors, std::back_inserter(vectors));
  }
  // Nothing has been written before this call, so an error or cancellation while embedding leaves
  // the old vectors in place.
  if (auto stored = target_.store.ReplaceAllVectors(target_.collection, ids, vectors); !stored) {
    return std::unexpected(stored.error());
  }
  int64_t replaced = 0;
  for (const auto& meta : records) {
    auto recorded = RecordModel(meta);
    if (!recorded) return std::unexpected(recorded.error());
    // Also counts a document whose record has vanished, since RecordModel reports success for it.
    ++replaced;
  }
  return replaced;
}

Status Reembedding::CheckHeldSize(const std::vector<DocumentMeta>& records, size_t dim) const {
  uint64_t chunks = 0;
  // A negative count is taken as 0; cast directly to unsigned it would become a huge number.
  for (const auto& meta : records) chunks += static_cast<uint64_t>(std::max<int64_t>(meta.ChunkCount, 0));
  // For example, 10,000 chunks at 1024 dimensions need 10,000 × 1024 × 8 = 81,920,000 bytes. The
  // counts come from the catalogue, not from the store.
  if (chunks * dim * sizeof(double) <= job_.max_held_vector_bytes) return {};
  return failf("新的嵌入模型向量维度不同（{}），知识库过大，无法一次重新嵌入；请新建知识库并重新上传文档",
               dim);
}

// A document deleted after its vectors were written has no record left to update.
Status Reembedding::RecordModel(const DocumentMeta& meta) {
  auto recorded = target_.documents->SetEmbeddingModel(target_.collection, meta.ID, model_);
  if (!recorded && !recorded.error().is(kDocumentMetaNotFound)) return recorded;
  return {};
}

void Reembedding::Report(const DocumentMeta& meta, size_t done, size_t total) const {
  // The callback is optional. Embed calls this with 0 before the first batch and then after each
  // one.
  if (job_.progress) {
    job_.progress({meta.FileName, static_cast<int64_t>(done), static_cast<int64_t>(total)});
  }
}

}  // namespace

Result<ReembedResult> ReembedDocuments(const Context& ctx, const ReembedJob& job) {
  const IngestTarget& target = job.target;
  // The catalogue supplies both the list of documents and the model names, so unlike an upload
  // this cannot run without it.
  if (target.documents == nullptr) return fail("重新嵌入失败: no document catalogue");
  auto records = target.documents->List(target.collection);
  if (!records) return wrap(records.error(), "重新嵌入失败");
  Reembedding run(ctx, job, target.embedder.ModelName());
  auto result = run.Run(*records);
  // Looked at only after a failure: a run that completes is reported as done even if cancelled at
  // the last moment, and whatever error a cancelled run ends with becomes the one cancellation
  // message.
  if (!result && ctx.done()) {
    log::info("[rag] re-embedding cancelled", {{"collection", target.collection}});
    return fail(kReembedCancelled);
  }
  if (!result) {
    log::warn("[rag] re-embedding failed", {log::err(result.error()), {"collection", target.collection}});
    return wrap(result.error(), "重新嵌入失败");
  }
  log::info("[rag] re-embedding done", {{"collection", target.collection},
                                        {"documents", result->Documents},
                                        {"dimension_changed", result->DimensionChanged}});
  return result;
}

}  // namespace quenlo::rag
