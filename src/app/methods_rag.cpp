// The knowledge-base methods of the page: the knowledge bases, their documents, the active one
// and the retrieval switch. The rules live in rag/knowledge_bases.h; here they meet the held
// configuration, the chat service and config.json.
#include "app/app.h"
#include "common/log.h"
#include "rag/knowledge_bases.h"

namespace quenlo::app {

Result<std::vector<rag::CollectionInfo>> App::ListKnowledgeBases() {
  // Makes no readiness check of its own, unlike SetActiveKnowledgeBase; knowledgeBase() is handed
  // over as it stands. The same holds for creating, deleting and listing documents below.
  return rag::ListKnowledgeBases(knowledgeBase());
}

Status App::CreateKnowledgeBase(const std::string& name) { return rag::CreateKnowledgeBase(knowledgeBase(), name); }

Status App::DeleteKnowledgeBase(const std::string& name) { return rag::DeleteKnowledgeBase(knowledgeBase(), name); }

Status App::UploadDocument(const std::string& collection, const std::string& fileName,
                           const std::string& base64Content, const std::string& mimeType) {
  const rag::UploadRequest request{
      .Collection = collection, .FileName = fileName, .ContentBase64 = base64Content, .MimeType = mimeType};
  // Runs under the App's own context without a registered task, so CancelKnowledgeTask cannot
  // reach it and it sends no progress events. IngestUpload offers both.
  auto ingested = rag::UploadDocument(appCtx_, knowledgeBase(), session_->modelReady(), request, GetConfig());
  if (!ingested) return std::unexpected(ingested.error());
  return {};
}

Status App::IngestUpload(const std::string& collection, const std::string& uploadID, const std::string& fileName,
                         const std::string& mimeType) {
  // The task is registered before the file is taken, so a cancel for this ID finds either the
  // waiting file or the task. In the opposite order there would be a moment when it found neither.
  // If registration fails, the file is still with the uploads.
  auto task = knowledgeTasks_.begin(appCtx_, uploadID);
  if (!task) return fail(task.error());
  // `file` has to live until the ingestion below returns, since the request describes it only by
  // path and size.
  auto file = uploads_.take(uploadID);
  if (!file) return fail(file.error());
  const rag::FileUpload upload{
      .Collection = collection, .FileName = fileName, .Path = file->path(), .Size = file->size(), .MimeType = mimeType};
  // Captures the locals by reference, so it may be called only while this method is running.
  const auto progress = [&](int64_t stored, int64_t total) {
    emit("rag:progress", progressEvent(uploadID, collection, fileName, stored, total));
  };
  auto ingested =
      rag::UploadDocumentFile(task->ctx(), knowledgeBase(), session_->modelReady(), upload, GetConfig(), progress);
  // Tested first so that a cancel by the user gets its own message instead of the error it caused
  // inside the ingestion. Work that finished before the cancel took effect still counts as
  // success.
  if (!ingested && task->cancelledByUser()) return fail(kUploadCancelled);
  if (!ingested) return std::unexpected(ingested.error());
  return {};
}

// One ID covers both stages of an upload: a running task is cancelled, and if there is none, the
// file still waiting under that ID is thrown away.
void App::CancelKnowledgeTask(const std::string& taskID) {
  if (knowledgeTasks_.cancel(taskID)) return;
  uploads_.discard(taskID);
}

Result<std::vector<rag::ListedDocument>> App::ListDocuments(const std::string& collection) {
  return rag::ListDocumentsMarked(knowledgeBase(), collection);
}

Status App::DeleteDocument(const std::string& collection, const std::string& documentID) {
  return rag::DeleteDocument(knowledgeBase(), collection, documentID);
}

// The save result is returned last, so a running service switches to the new knowledge base even
// when saving failed.
Status App::SetActiveKnowledgeBase(const std::string& name) {
  if (auto ready = requireKnowledgeBase(); !ready) return ready;
  auto saved = config_.change(
      [&](config::Config& config) { config = rag::WithActiveKnowledgeBase(std::move(config), name); });
  // The service exists once start-up is done; before that it is built from the record above.
  if (ready_ && service_) service_->SetRAGCollection(name);
  return saved;
}

std::string App::GetActiveKnowledgeBase() { return GetConfig().rag_active_kb; }

void App::SetRAGEnabled(bool enabled) {
  // Set inside the change and read after it, so the event is sent once the change has been made
  // and not from within it.
  bool searchDisabled = false;
  auto saved = config_.change([&](config::Config& config) {
    rag::RAGSwitch change = rag::WithRAGEnabled(std::move(config), enabled);
    config = std::move(change.config);
    searchDisabled = change.search_disabled;
  });
  if (ready_ && service_) service_->SetRAGEnabled(enabled);
  if (!saved) log::error("[rag] save config after switching retrieval failed", {log::err(saved.error())});
  // Sent when switching retrieval also turned web search off, so that the page can update a switch
  // the user did not touch.
  if (searchDisabled) emit("search:autoDisabled", nullptr);
}

bool App::IsRAGEnabled() { return GetConfig().rag_enabled; }

// There is no separate switch: a configured reranker model path is what enables reranking.
bool App::RerankEnabled() { return !GetConfig().reranker_model_path.empty(); }

}  // namespace quenlo::app
