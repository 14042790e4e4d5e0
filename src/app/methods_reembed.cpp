// Re-embedding a knowledge base's documents after the embedding model changed: the page's
// guards, the cancellable task under "reembed:" + the knowledge base's name, and its progress
// as "rag:progress" events. The work itself is rag/reembed.h.
#include "app/app.h"
#include "rag/reembed.h"

namespace quenlo::app {

Status App::ReembedDocuments(const std::string& collection) {
  if (auto ready = requireKnowledgeBase(); !ready) return ready;
  if (!session_->modelReady()) return fail(std::string(rag::kEngineNotReady));
  const rag::KnowledgeBase kb = knowledgeBase();
  if (kb.documents == nullptr || kb.embedder == nullptr) return fail(std::string(kNoKnowledgeBase));

  const std::string taskID = "reembed:" + collection;
  auto task = knowledgeTasks_.begin(appCtx_, taskID);
  if (!task) return std::unexpected(task.error());
  const auto progress = [&](const rag::ReembedProgress& step) {
    emit("rag:progress", progressEvent(taskID, collection, step.FileName, step.Done, step.Total));
  };
  auto reembedded = rag::ReembedDocuments(
      task->ctx(), {.target = {*kb.store, kb.documents, *kb.embedder, collection}, .progress = progress});
  if (!reembedded) return std::unexpected(reembedded.error());
  return {};
}

}  // namespace quenlo::app
