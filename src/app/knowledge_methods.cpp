/*
 * Connects the knowledge page's calls to the rag functions and supplies what those need: the held
 * configuration, the engine's readiness and a context to run under. Methods bound through
 * bindRunning work on the published Running record, while the rest use the configuration, the task
 * registry or the upload spool. Streamed uploads and re-embeddings register in tasks_ under an id,
 * report through emit and can be ended from another call. A changed setting goes to the
 * configuration first and then to the chat service.
 */
#include "app/knowledge_methods.h"

#include "app/running_binding.h"
#include "chat/service.h"
#include "common/log.h"
#include "rag/knowledge_bases.h"
#include "rag/document_listing.h"
#include "rag/reembed.h"

namespace quenlo::app {

void KnowledgeMethods::registerMethods(bridge::Dispatcher& d) {
  using bridge::bind_method;
  const RunningRecord& running = deps_.running;
  // Until start-up is done there is no knowledge base to speak of.
  const auto bind = [&](std::string name, auto method) { bindRunning(d, running, std::move(name), method, kNoKnowledgeBase); };
  bind("ListKnowledgeBases", [](const Running& r) { return rag::ListKnowledgeBases(r.knowledgeBase); });
  bind("CreateKnowledgeBase",
       [](const Running& r, const std::string& name) { return rag::CreateKnowledgeBase(r.knowledgeBase, name); });
  bind("DeleteKnowledgeBase",
       [](const Running& r, const std::string& name) { return rag::DeleteKnowledgeBase(r.knowledgeBase, name); });
  bind("UploadDocument", [this](const Running& r, const std::string& collection, const std::string& fileName,
                                const std::string& content, const std::string& mimeType) {
    return UploadDocument(r, collection, fileName, content, mimeType);
  });
  bind("IngestUpload", [this](const Running& r, const std::string& collection, const std::string& uploadID,
                              const std::string& fileName, const std::string& mimeType) {
    return IngestUpload(r, collection, uploadID, fileName, mimeType);
  });
  bind("ListDocuments", [](const Running& r, const std::string& collection) {
    return rag::ListDocumentsMarked(r.knowledgeBase, collection);
  });
  bind("ReembedDocuments", [this](const Running& r, const std::string& collection) { return ReembedDocuments(r, collection); });
  bind("DeleteDocument", [](const Running& r, const std::string& collection, const std::string& id) {
    return rag::DeleteDocument(r.knowledgeBase, collection, id);
  });
  bind("SetActiveKnowledgeBase", [this](const Running& r, const std::string& name) { return SetActiveKnowledgeBase(r, name); });
  // From here on the methods are bound without the running record, so they do not depend on
  // start-up having published it.
  bind_method(d, "CancelKnowledgeTask", [this](const std::string& taskID) { CancelKnowledgeTask(taskID); });
  bind_method(d, "GetActiveKnowledgeBase", [this] { return GetActiveKnowledgeBase(); });
  bind_method(d, "SetRAGEnabled", [this](bool enabled) { return SetRAGEnabled(enabled); });
  bind_method(d, "IsRAGEnabled", [this] { return IsRAGEnabled(); });
  bind_method(d, "RerankEnabled", [this] { return RerankEnabled(); });
}

void KnowledgeMethods::emit(std::string_view name, nlohmann::ordered_json payload) {
  // Without an event sink the event is dropped, and the work that reports it carries on.
  if (deps_.events) deps_.events->emit(name, payload);
}

Status KnowledgeMethods::UploadDocument(const Running& running, const std::string& collection,
                                        const std::string& fileName, const std::string& base64Content,
                                        const std::string& mimeType) {
  const rag::UploadRequest request{
      .Collection = collection, .FileName = fileName, .ContentBase64 = base64Content, .MimeType = mimeType};
  // Runs under the run's own context and registers no task, so CancelKnowledgeTask cannot reach an
  // upload sent whole.
  auto ingested = rag::UploadDocument(deps_.ctx, running.knowledgeBase, deps_.engine.modelReady(), request,
                                      deps_.config.current());
  if (!ingested) return std::unexpected(ingested.error());
  return {};
}

Status KnowledgeMethods::IngestUpload(const Running& running, const std::string& collection,
                                      const std::string& uploadID, const std::string& fileName,
                                      const std::string& mimeType) {
  // Registered before the file is taken: a second call with the same id is refused here and leaves
  // the spool alone. When a later step fails, `task` goes out of scope and the id is free again.
  auto task = tasks_.begin(deps_.ctx, uploadID);
  if (!task) return fail(task.error());
  auto file = deps_.uploads.take(uploadID);
  if (!file) return fail(file.error());
  // Carries only the path and size, so `file` is kept in this scope until the ingestion has
  // returned.
  const rag::FileUpload upload{
      .Collection = collection, .FileName = fileName, .Path = file->path(), .Size = file->size(), .MimeType = mimeType};
  const auto progress = [&](int64_t stored, int64_t total) {
    emit("rag:progress", progressEvent(uploadID, collection, fileName, stored, total));
  };
  auto ingested = rag::UploadDocumentFile(task->ctx(), running.knowledgeBase, deps_.engine.modelReady(), upload,
                                          deps_.config.current(), progress);
  // Asked only after a failure: an ingestion that finished despite a late cancel still counts as a
  // success. When the run itself ended, cancelledByUser() is false and the original error is
  // returned.
  if (!ingested && task->cancelledByUser()) return fail(kUploadCancelled);
  if (!ingested) return std::unexpected(ingested.error());
  return {};
}

Status KnowledgeMethods::ReembedDocuments(const Running& running, const std::string& collection) {
  const rag::KnowledgeBase& kb = running.knowledgeBase;
  // The checks go from the store to the engine to the remaining parts, which decides the message
  // shown when several are missing. All three pointers must be tested before the call below, which
  // dereferences the store and the embedder.
  if (kb.store == nullptr) return fail(std::string(kNoKnowledgeBase));
  if (!deps_.engine.modelReady()) return fail(std::string(rag::kEngineNotReady));
  if (kb.documents == nullptr || kb.embedder == nullptr) return fail(std::string(kNoKnowledgeBase));

  // One task per collection: "notes" runs as "reembed:notes", so a second run on it is refused
  // while another collection can be re-embedded at the same time.
  const std::string taskID = "reembed:" + collection;
  auto task = tasks_.begin(deps_.ctx, taskID);
  if (!task) return std::unexpected(task.error());
  const auto progress = [&](const rag::ReembedProgress& step) {
    emit("rag:progress", progressEvent(taskID, collection, step.FileName, step.Done, step.Total));
  };
  auto reembedded = rag::ReembedDocuments(
      task->ctx(), {.target = {*kb.store, kb.documents, *kb.embedder, collection}, .progress = progress});
  // A cancelled run returns the error of the re-embedding as it is; there is no separate text for
  // the user's cancel as there is for uploads.
  if (!reembedded) return std::unexpected(reembedded.error());
  return {};
}

void KnowledgeMethods::CancelKnowledgeTask(const std::string& taskID) {
  // A running task is tried first, because its file has left the spool or is about to. Only when
  // no task has this id can it name an upload still waiting there.
  if (tasks_.cancel(taskID)) return;
  deps_.uploads.discard(taskID);
}

Status KnowledgeMethods::SetActiveKnowledgeBase(const Running& running, const std::string& name) {
  if (running.knowledgeBase.store == nullptr) return fail(std::string(kNoKnowledgeBase));
  auto saved = deps_.config.change(
      [&](config::Config& config) { config = rag::WithActiveKnowledgeBase(std::move(config), name); });
  // Switched even when the save failed, since the configuration holds the new name in that case
  // too. Service and record therefore agree, and the caller still gets the save's error.
  running.service.SetRAGCollection(name);
  return saved;
}

std::string KnowledgeMethods::GetActiveKnowledgeBase() { return deps_.config.current().rag_active_kb; }

// Before start-up is done the switch only goes to the configuration, which start-up then reads.
Status KnowledgeMethods::SetRAGEnabled(bool enabled) {
  // Filled in by the change below, which has run by the time change() returns. Whether search gets
  // disabled is decided on the record as it stands under the change lock, not on an earlier copy.
  bool searchDisabled = false;
  auto saved = deps_.config.change([&](config::Config& config) {
    rag::RAGSwitch change = rag::WithRAGEnabled(std::move(config), enabled);
    config = std::move(change.config);
    searchDisabled = change.search_disabled;
  });
  if (const Running* running = deps_.running.get()) running->service.SetRAGEnabled(enabled);
  // Sent before the save is checked, because the held record has search disabled whether or not
  // the file was written.
  if (searchDisabled) emit("search:autoDisabled", nullptr);
  // In force for this run either way; the page is told the next start will not have it.
  if (!saved) {
    log::error("[rag] save config after switching retrieval failed", {log::err(saved.error())});
    return wrap(saved.error(), "保存配置失败");
  }
  return {};
}

bool KnowledgeMethods::IsRAGEnabled() { return deps_.config.current().rag_enabled; }

// Tells only that a reranker path is configured, not that the file exists or a model is loaded.
bool KnowledgeMethods::RerankEnabled() { return !deps_.config.current().reranker_model_path.empty(); }

}  // namespace quenlo::app
