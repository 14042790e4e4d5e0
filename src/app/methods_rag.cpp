// The knowledge-base methods of the page: the knowledge bases, their documents, the active one
// and the retrieval switch. The rules live in rag/knowledge_bases.h; here they meet the held
// configuration, the chat service and config.json.
#include "app/app.h"
#include "common/log.h"
#include "rag/knowledge_bases.h"

namespace quenlo::app {

Result<std::vector<rag::CollectionInfo>> App::ListKnowledgeBases() {
  return rag::ListKnowledgeBases(knowledgeBase());
}

Status App::CreateKnowledgeBase(const std::string& name) { return rag::CreateKnowledgeBase(knowledgeBase(), name); }

Status App::DeleteKnowledgeBase(const std::string& name) { return rag::DeleteKnowledgeBase(knowledgeBase(), name); }

Status App::UploadDocument(const std::string& collection, const std::string& fileName,
                           const std::string& base64Content, const std::string& mimeType) {
  const rag::UploadRequest request{
      .Collection = collection, .FileName = fileName, .ContentBase64 = base64Content, .MimeType = mimeType};
  auto ingested = rag::UploadDocument(appCtx_, knowledgeBase(), session_->modelReady(), request, GetConfig());
  if (!ingested) return std::unexpected(ingested.error());
  return {};
}

Result<std::vector<rag::DocumentMeta>> App::ListDocuments(const std::string& collection) {
  return rag::ListDocuments(knowledgeBase(), collection);
}

Status App::DeleteDocument(const std::string& collection, const std::string& documentID) {
  return rag::DeleteDocument(knowledgeBase(), collection, documentID);
}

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
  bool searchDisabled = false;
  auto saved = config_.change([&](config::Config& config) {
    rag::RAGSwitch change = rag::WithRAGEnabled(std::move(config), enabled);
    config = std::move(change.config);
    searchDisabled = change.search_disabled;
  });
  if (ready_ && service_) service_->SetRAGEnabled(enabled);
  if (!saved) log::error("[rag] save config after switching retrieval failed", {log::err(saved.error())});
  if (searchDisabled) emit("search:autoDisabled", nullptr);
}

bool App::IsRAGEnabled() { return GetConfig().rag_enabled; }

bool App::RerankEnabled() { return !GetConfig().reranker_model_path.empty(); }

}  // namespace quenlo::app
