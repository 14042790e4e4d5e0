// The knowledge page's methods: the knowledge bases, their documents (a small file sent whole,
// or a large one streamed through the upload route), re-embedding after the embedding model
// changed, the active knowledge base and the retrieval switch. The rules live in
// rag/knowledge_bases.h; here they meet the held configuration, the chat service and the page's
// progress events.
//
// Threads: page calls arrive concurrently; an ingestion or a re-embedding runs on the bridge
// worker of its call, registered in KnowledgeTasks so another call can cancel it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/engine_session.h"
#include "app/held_config.h"
#include "app/knowledge_tasks.h"
#include "app/running.h"
#include "bridge/dispatcher.h"
#include "bridge/upload_spool.h"
#include "chat/event_sink.h"
#include "common/context.h"

namespace quenlo::app {

struct KnowledgeDeps {
  const RunningRecord& running;
  EngineSession& engine;
  HeldConfig& config;
  bridge::UploadSpool& uploads;
  std::shared_ptr<chat::EventSink> events;
  Context ctx;  // the run's
};

class KnowledgeMethods {
 public:
  explicit KnowledgeMethods(KnowledgeDeps deps) : deps_(std::move(deps)) {}

  void registerMethods(bridge::Dispatcher& dispatcher);

  Status UploadDocument(const Running& running, const std::string& collection, const std::string& fileName,
                        const std::string& base64Content, const std::string& mimeType);
  // A file streamed through the bridge's upload route; emits "rag:progress" under its upload id.
  Status IngestUpload(const Running& running, const std::string& collection, const std::string& uploadID,
                      const std::string& fileName, const std::string& mimeType);
  // Re-embeds the collection's stale documents from their stored texts; emits "rag:progress"
  // under "reembed:" + collection, which CancelKnowledgeTask cancels.
  Status ReembedDocuments(const Running& running, const std::string& collection);
  // Ends an upload's ingestion, or drops its file when it is not ingested yet; or a re-embedding.
  void CancelKnowledgeTask(const std::string& taskID);
  Status SetActiveKnowledgeBase(const Running& running, const std::string& name);
  std::string GetActiveKnowledgeBase();
  // In force at once; a failed save of config.json is the error.
  Status SetRAGEnabled(bool enabled);
  bool IsRAGEnabled();
  bool RerankEnabled();

 private:
  void emit(std::string_view name, nlohmann::ordered_json payload);

  KnowledgeDeps deps_;
  KnowledgeTasks tasks_;  // uploads and re-embeddings the page may cancel
};

}  // namespace quenlo::app
