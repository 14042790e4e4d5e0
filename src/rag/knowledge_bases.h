// The knowledge-base operations the window calls, as plain functions over the application's
// knowledge-base objects. Every error text is shown to the user. When the knowledge base could
// not be opened at start-up, the operations that need it fail with "知识库未初始化".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "config/config.h"
#include "rag/document_pipeline.h"
#include "rag/document_store.h"
#include "rag/embedder.h"
#include "rag/upload_checks.h"
#include "rag/vector_store.h"

namespace quenlo::rag {

// The application's knowledge-base objects; any may be absent.
struct KnowledgeBase {
  VectorStore* store = nullptr;
  DocumentStore* documents = nullptr;
  Embedder* embedder = nullptr;
};

inline constexpr std::string_view kDefaultKnowledgeBase = "default";

Result<std::vector<CollectionInfo>> ListKnowledgeBases(const KnowledgeBase& kb);

// An empty knowledge base (dimension 0). "知识库名称不能为空" for an empty name, "知识库名称不能超过
// 100 个字符" for a long one; the store's errors otherwise (a blank name, a second creation).
Status CreateKnowledgeBase(const KnowledgeBase& kb, std::string_view name);

// Refuses "default" ("不能删除默认知识库"); deletes the collection, then its catalogue records
// (a failure there is logged, not returned).
Status DeleteKnowledgeBase(const KnowledgeBase& kb, std::string_view name);

// Checks the upload (upload_checks.h), then ingests it with the configured chunking under the
// application's long-lived context; the document is stored when this returns. A failed
// ingestion reads "上传文档失败: …".
Result<IngestResult> UploadDocument(const Context& app_ctx, const KnowledgeBase& kb, bool engine_ready,
                                    const UploadRequest& request, const config::Config& config);

// A file the page streamed to disk, uploaded into a knowledge base.
struct FileUpload {
  std::string Collection;
  std::string FileName;
  std::filesystem::path Path;
  int64_t Size = 0;
  std::string MimeType;  // may be empty
};

// UploadDocument of a file on disk: the same checks (with the file's size) and messages; it is
// read once. `ctx` may cancel it between batches (then nothing of it stays stored).
Result<IngestResult> UploadDocumentFile(const Context& ctx, const KnowledgeBase& kb, bool engine_ready,
                                        const FileUpload& upload, const config::Config& config,
                                        const IngestProgress& progress);

Result<std::vector<DocumentMeta>> ListDocuments(const KnowledgeBase& kb, std::string_view collection);

// Removes the document's chunks, then its catalogue record: a failed chunk removal keeps the
// record, so the document stays listed and can be deleted again. A failure to remove the record
// is logged, not returned.
Status DeleteDocument(const KnowledgeBase& kb, std::string_view collection, std::string_view document_id);

// The configuration with `name` as the active knowledge base (not checked for existence).
config::Config WithActiveKnowledgeBase(config::Config config, std::string name);

struct RAGSwitch {
  config::Config config;
  // Web search was on and has been switched off: the window gets "search:autoDisabled".
  bool search_disabled = false;
};

// The configuration with retrieval switched on or off. Switching it on turns web search off,
// so retrieval and web search are never both active from this switch.
RAGSwitch WithRAGEnabled(config::Config config, bool enabled);

}  // namespace quenlo::rag
