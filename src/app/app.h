// The application object: one per run. It owns the configuration, the stores, the chat service,
// the knowledge base and the engine session (the engine, its client and the loaded model), and
// answers every method the page calls (registered in method_table.cpp) behind the page's guards.
// Start-up, the three ways of stopping and the window's close request are in lifecycle.cpp.
//
// Threads: page calls arrive concurrently from the bridge; start-up and the chat workers run on
// tasks of their own. What start-up writes is published by the ready flag (or the atomic
// handles) before a page call may read it. No lock is held across engine I/O or an event.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/desktop.h"
#include "app/engine_session.h"
#include "app/guard_texts.h"
#include "app/held_config.h"
#include "app/knowledge_tasks.h"
#include "app/model_types.h"
#include "bridge/upload_spool.h"
#include "chat/service.h"
#include "engine/rpc_workers.h"
#include "rag/document_listing.h"
#include "rag/knowledge_bases.h"
#include "secrets/secrets.h"
#include "store/database.h"

namespace quenlo::search {
class SearchChain;
}
namespace quenlo::app {

struct AppOptions {
  std::filesystem::path appDir;
  std::shared_ptr<Desktop> desktop;
  std::shared_ptr<chat::EventSink> events;
  // Environment lookup (OLLAMA_API_KEY, TAVILY_API_KEY); tests replace it.
  std::function<std::string(const std::string&)> getenv;
  engine::ServerTiming serverTiming;
  EngineTiming engineTiming;
  chat::ChatTimings chatTimings;
  // Hardware detection; tests give a fixed record.
  std::function<system::HardwareInfo()> detectHardware;
};

class App {
 public:
  explicit App(AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Lifecycle (lifecycle.cpp).
  void startup();
  // Stops everything still running; the end of the run.
  void shutdown();
  // The system asks to close the window; true keeps it open.
  bool beforeClose();

  // Chat and conversations (methods_chat.cpp).
  Status SendMessage(chat::SendMessageParams params);
  Status RegenerateMessage(const std::string& messageID, const std::string& searchMode);
  void StopGeneration();
  // The list as JSON text written beforehand (see json_text::prewritten).
  Result<chat::Json> GetConversations();
  Result<std::vector<chat::Message>> GetMessages(const std::string& conversationID);
  Result<chat::Conversation> CreateConversation();
  Status RenameConversation(const std::string& id, const std::string& title);
  Status DeleteConversation(const std::string& id);
  Status DeleteMessage(const std::string& messageID);
  Result<std::vector<chat::Message>> SearchMessages(const std::string& query);
  Result<std::string> ExportConversation(const std::string& id, const std::string& format);
  Result<bool> ExportConversationWithDialog(const std::string& id, const std::string& format);
  std::vector<chat::AbnormalConversation> GetCleanupResult();

  // Engine and model: the engine's own methods are the session's (engine_session.h); these
  // need the chat service, the window or the hardware (methods_engine.cpp).
  EngineSession& engine() { return *session_; }
  llm::ModelCapabilities GetModelCapabilities();
  Result<SmartParamsInfo> GetSmartParams();
  Result<std::string> SelectLoraFile();
  Status StopThinking();

  // First run: engines and model folders found on this computer, and using one of them
  // (methods_setup.cpp). The found folders take seconds: their scans are bounded, not instant.
  Result<std::vector<engine::FoundEngine>> FindEngines();
  Status UseEngine(const std::string& path);
  Result<std::vector<ProposedModelFolder>> FindModelFolders();
  Status UseModelFolder(const std::string& path);

  // RPC workers: whether each takes a connection; an empty list checks the configured ones (methods_rpc.cpp).
  std::vector<engine::WorkerProbe> CheckRPCWorkers(std::vector<std::string> addresses);
  // Starts the engine held back at start by a worker that did not answer, without the workers.
  Status StartWithoutRPCWorkers();

  // Configuration and keys (methods_config.cpp).
  config::Config GetConfig();
  Status UpdateConfig(config::Config config);
  SearchAPIKeys GetSearchAPIKeys();
  Status SetSearchAPIKeys(const SearchAPIKeys& keys);
  bool HasServerAPIKey();
  Status SetServerAPIKey(const std::string& key);
  Result<std::string> SelectImageFile();

  // Knowledge base (methods_rag.cpp).
  Result<std::vector<rag::CollectionInfo>> ListKnowledgeBases();
  Status CreateKnowledgeBase(const std::string& name);
  Status DeleteKnowledgeBase(const std::string& name);
  Status UploadDocument(const std::string& collection, const std::string& fileName, const std::string& base64Content,
                        const std::string& mimeType);
  // A file streamed through the bridge's upload route; emits "rag:progress" under its upload id.
  Status IngestUpload(const std::string& collection, const std::string& uploadID, const std::string& fileName,
                      const std::string& mimeType);
  // Ends an upload's ingestion, or drops its file when it is not ingested yet; or a re-embedding.
  void CancelKnowledgeTask(const std::string& taskID);
  // Where the bridge's upload route puts files; outlives the bridge.
  bridge::UploadSpool& uploadSpool() { return uploads_; }
  // Each document marked when another model than the one in force embedded it.
  Result<std::vector<rag::ListedDocument>> ListDocuments(const std::string& collection);
  Status DeleteDocument(const std::string& collection, const std::string& documentID);
  // Re-embeds the collection's stale documents from their stored texts (methods_reembed.cpp);
  // emits "rag:progress" under "reembed:" + collection, which CancelKnowledgeTask cancels.
  Status ReembedDocuments(const std::string& collection);
  Status SetActiveKnowledgeBase(const std::string& name);
  std::string GetActiveKnowledgeBase();
  void SetRAGEnabled(bool enabled);
  bool IsRAGEnabled();
  bool RerankEnabled();

  // Window and exit (lifecycle.cpp).
  std::string HandleCloseRequest();
  void SetCloseAction(const std::string& action);
  void GracefulExit();
  void PrepareShutdown();
  void ShowWindow();
  // The window itself (minimise, maximise, drag, state), for the page's title bar.
  Desktop& desktop() { return *options_.desktop; }

 private:
  friend class AppTestAccess;

  // Start-up steps (lifecycle.cpp).
  bool loadConfiguration();
  void ensureModelsFolder();
  void openDataKey();
  bool openDatabase();
  void migrateSearchKeys();
  void createService();
  void openKnowledgeBase();
  void cleanupAbandonedConversations();
  enum class StopKind { graceful, shutdown, prepared };
  void stopSequence(StopKind kind);
  void emitProgress(std::string_view stage, std::string_view message);
  // What the engine session asks of the rest of the program around a model change (app.cpp).
  ModelHooks modelHooks();

  // Clients and keys (methods_config.cpp).
  std::string serverAPIKey();
  std::pair<std::string, std::string> searchKeysInEffect();
  std::shared_ptr<search::SearchChain> buildSearchChain();

  // Helpers (app.cpp).
  std::string environment(const std::string& name) const;
  // The database and the chat service once start-up has opened them, else nullptr.
  store::Database* database() const { return dbHandle_.load(std::memory_order_acquire); }
  chat::Service* service() const { return serviceHandle_.load(std::memory_order_acquire); }
  std::shared_ptr<llm::Client> client() const { return session_->client(); }
  void emit(std::string_view name, nlohmann::ordered_json payload);
  Status requireReady(std::string_view text = kNotReady) const;
  Status requireModel() const;
  Status requireKnowledgeBase() const;
  // Empty until start-up has published the knowledge base.
  rag::KnowledgeBase knowledgeBase() const;
  // Runs a chat worker with fault recovery; errors become "error" events.
  void runChatWorker(std::string name, std::string fallbackConversation, std::function<Status()> work);

  const AppOptions options_;
  Context appCtx_ = Context::background().with_cancel();

  HeldConfig config_{options_.appDir / "config.json"};

  // Made with the App, so a page call before start-up finds an engine that is not there yet.
  std::unique_ptr<EngineSession> session_;

  std::unique_ptr<store::Database> db_;  // set once by start-up, before ready_
  // Published copies of db_ and service_ for calls that may come before start-up is done.
  std::atomic<store::Database*> dbHandle_ = nullptr;
  std::atomic<chat::Service*> serviceHandle_ = nullptr;
  secrets::Key encKey_;                  // set once by start-up, before ready_
  std::unique_ptr<chat::Service> service_;

  std::shared_ptr<rag::VectorStore> ragVS_;  // set once by start-up, before ready_; absent when it could not open
  std::shared_ptr<rag::DocumentStore> ragDS_;
  std::shared_ptr<rag::Embedder> ragEmbedder_;
  bridge::UploadSpool uploads_{options_.appDir / "data" / "uploads", rag::kMaxUploadBytes};
  KnowledgeTasks knowledgeTasks_;  // uploads and re-embeddings the page may cancel

  std::atomic<bool> ready_ = false;
  std::atomic<bool> exiting_ = false;
  std::once_flag stopOnce_;

  std::mutex cleanupResultMu_;
  std::vector<chat::AbnormalConversation> cleanupResult_;  // guarded by cleanupResultMu_

  TaskGroup chatTasks_;  // the chat workers; joined before the service goes
  TaskGroup tasks_;      // last: joins the background tasks before the members above go
};

}  // namespace quenlo::app
