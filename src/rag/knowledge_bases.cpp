/*
 * Each operation first checks the kb pointers it needs, then hands the work to the vector store,
 * the document catalogue or the ingestion pipeline and passes their errors up. Chunks and vectors
 * live in the store and document records in the catalogue, with no transaction across the two, so
 * deletions go to the store first and the catalogue second. Both uploads follow one path:
 * readiness and request checks, the name check for a new base, then ingestion into an IngestTarget
 * built from the same pointers. The last two functions touch no store and only return a changed
 * copy of the configuration.
 */
#include "rag/knowledge_bases.h"

#include <algorithm>

#include "common/log.h"

namespace quenlo::rag {
namespace {

Error not_ready() { return Error(std::string(kKnowledgeBaseNotReady)); }

// Runs once the store's side is settled, so a failure here goes to the log and never replaces the
// result of the deletion itself.
void delete_catalogue_record(DocumentStore& documents, std::string_view collection, std::string_view id) {
  if (auto deleted = documents.Delete(collection, id); !deleted) {
    log::error("[rag] delete document meta failed",
               {log::err(deleted.error()), {"collection", std::string(collection)}, {"id", std::string(id)}});
  }
}

// The catalogue is left out on purpose of these facts: an upload goes on without one, and the
// pipeline then gets a null `documents` pointer.
UploadReadiness readiness(const KnowledgeBase& kb, bool engine_ready) {
  return {.store_open = kb.store != nullptr, .engine_ready = engine_ready, .embedder_present = kb.embedder != nullptr};
}

// A knowledge base the upload would create needs a name the store can take; this is checked
// before anything is parsed or embedded. An existing base keeps its name.
Status check_new_base_name(const KnowledgeBase& kb, std::string_view collection) {
  // Dereferences the store, so callers run this only after the readiness check has passed.
  auto bases = kb.store->ListCollections();
  if (!bases) return {};  // the upload will meet the store's own error
  // Exact comparison, so a base whose name the check for new names would refuse still takes
  // uploads.
  const bool exists = std::ranges::any_of(*bases, [&](const CollectionInfo& base) { return base.Name == collection; });
  return exists ? Status{} : CheckNewKnowledgeBaseName(collection);
}

}  // namespace

Result<std::vector<CollectionInfo>> ListKnowledgeBases(const KnowledgeBase& kb) {
  if (kb.store == nullptr) return std::unexpected(not_ready());
  return kb.store->ListCollections();
}

Status CreateKnowledgeBase(const KnowledgeBase& kb, std::string_view name) {
  if (kb.store == nullptr) return std::unexpected(not_ready());
  if (auto checked = CheckNewKnowledgeBaseName(name); !checked) return checked;
  return kb.store->CreateCollection(name, 0);
}

Status DeleteKnowledgeBase(const KnowledgeBase& kb, std::string_view name) {
  if (kb.store == nullptr) return std::unexpected(not_ready());
  if (name == kDefaultKnowledgeBase) return fail("不能删除默认知识库");
  // If the store refuses, the catalogue is left untouched and the base's documents stay listed.
  if (auto deleted = kb.store->DeleteCollection(name); !deleted) return deleted;
  if (kb.documents == nullptr) return {};
  auto records = kb.documents->List(name);
  if (!records) {
    log::error("[rag] delete document meta failed", {log::err(records.error()), {"collection", std::string(name)}});
    return {};
  }
  // One record that cannot be deleted does not stop the others.
  for (const auto& record : *records) delete_catalogue_record(*kb.documents, name, record.ID);
  return {};
}

Result<IngestResult> UploadDocument(const Context& app_ctx, const KnowledgeBase& kb, bool engine_ready,
                                    const UploadRequest& request, const config::Config& config) {
  Status checked = CheckUpload(request, readiness(kb, engine_ready));
  // The order matters: CheckUpload must have refused a missing store or embedder before this line
  // and the target below dereference them.
  if (checked) checked = check_new_base_name(kb, request.Collection);
  if (!checked) return std::unexpected(checked.error());
  const IngestTarget target{*kb.store, kb.documents, *kb.embedder, request.Collection};
  auto ingested = IngestFileFromBase64(app_ctx, target, request.FileName, request.ContentBase64, request.MimeType,
                                       UploadChunkOptions(config.rag_chunk_size, config.rag_chunk_overlap));
  if (!ingested) return wrap(ingested.error(), "上传文档失败");
  return ingested;
}

Result<IngestResult> UploadDocumentFile(const Context& ctx, const KnowledgeBase& kb, bool engine_ready,
                                        const FileUpload& upload, const config::Config& config,
                                        const IngestProgress& progress) {
  const UploadFacts facts{.FileName = upload.FileName, .MimeType = upload.MimeType, .Size = upload.Size};
  // From here on this differs from UploadDocument only in its facts, its source and its context,
  // so a change to one sequence usually belongs in both.
  Status checked = CheckUploadFacts(facts, readiness(kb, engine_ready));
  if (checked) checked = check_new_base_name(kb, upload.Collection);
  if (!checked) return std::unexpected(checked.error());
  const IngestTarget target{*kb.store, kb.documents, *kb.embedder, upload.Collection};
  auto ingested = IngestFileAt(ctx, target, upload.Path, upload.FileName, upload.MimeType,
                               UploadChunkOptions(config.rag_chunk_size, config.rag_chunk_overlap), progress);
  if (!ingested) return wrap(ingested.error(), "上传文档失败");
  return ingested;
}

Result<std::vector<DocumentMeta>> ListDocuments(const KnowledgeBase& kb, std::string_view collection) {
  // Only the catalogue is read, but without a store the whole knowledge base counts as not ready.
  if (kb.store == nullptr || kb.documents == nullptr) return std::unexpected(not_ready());
  return kb.documents->List(collection);
}

Status DeleteDocument(const KnowledgeBase& kb, std::string_view collection, std::string_view document_id) {
  if (kb.store == nullptr) return std::unexpected(not_ready());
  auto removed = kb.store->DeleteDocument(collection, document_id);
  // A record whose collection is gone is stale either way; any other failure keeps it.
  if (!removed && !removed.error().is(kCollectionNotFound)) return removed;
  if (kb.documents != nullptr) delete_catalogue_record(*kb.documents, collection, document_id);
  // For a missing collection this still returns the store's error, although the stale record has
  // just been deleted.
  return removed;
}

config::Config WithActiveKnowledgeBase(config::Config config, std::string name) {
  config.rag_active_kb = std::move(name);
  return config;
}

RAGSwitch WithRAGEnabled(config::Config config, bool enabled) {
  RAGSwitch result{.config = std::move(config)};
  result.config.rag_enabled = enabled;
  // Switching retrieval off leaves `search_mode` alone, so the earlier web search mode is not
  // restored. A second switch-on finds "off" already and reports `search_disabled` as false.
  if (enabled && result.config.search_mode != "off") {
    result.config.search_mode = "off";
    result.search_disabled = true;
  }
  return result;
}

}  // namespace quenlo::rag
