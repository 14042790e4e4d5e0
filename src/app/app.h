// The application object: one per run. It owns the configuration, the stores, the chat service,
// the knowledge base and the engine session (the engine, its client and the loaded model), and
// the page's methods, grouped by area into handler objects that each get only what they need:
//   ChatMethods       chat_methods.h       sending, stopping, conversations, export
//   KnowledgeMethods  knowledge_methods.h  knowledge bases, documents, uploads, re-embedding
//   SettingsMethods   settings_methods.h   the configuration and the keys
//   SetupMethods      setup_methods.h      engines and model folders found here, RPC workers
//   EngineMethods     engine_methods.h     the engine session's methods and the model reports
//   WindowMethods     window_methods.h     the close request, the window's controls, the exits
//   ModelHubMethods   model_hub_methods.h  recommended models, hub search, downloads, the hub token
//   McpMethods        mcp_methods.h        the MCP servers and their tools, a tool call's leave
// Start-up, the three ways of stopping and the window's close request are in lifecycle.cpp.
//
// Threads: page calls arrive concurrently from the bridge; start-up and the chat workers run on
// tasks of their own. What start-up opens reaches page calls through one record published once
// when start-up is done (running.h); a method that needs it is refused until then by its binding
// (running_binding.h). No lock is held across engine I/O or an event.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "app/api_keys.h"
#include "app/chat_methods.h"
#include "app/desktop.h"
#include "app/engine_methods.h"
#include "app/engine_session.h"
#include "app/held_config.h"
#include "app/knowledge_methods.h"
#include "app/mcp_methods.h"
#include "app/model_hub_methods.h"
#include "app/running.h"
#include "app/settings_methods.h"
#include "app/setup_methods.h"
#include "app/window_methods.h"
#include "bridge/dispatcher.h"
#include "bridge/upload_spool.h"
#include "chat/service.h"
#include "rag/knowledge_bases.h"
#include "secrets/secrets.h"
#include "store/database.h"

namespace quenlo::app {

struct AppOptions {
  std::filesystem::path appDir;
  std::shared_ptr<Desktop> desktop;
  std::shared_ptr<chat::EventSink> events;
  // Environment lookup (OLLAMA_API_KEY, TAVILY_API_KEY); tests replace it.
  Environment getenv;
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

  // Registers every page method: each handler its own block.
  void registerMethods(bridge::Dispatcher& dispatcher);

  // Lifecycle (lifecycle.cpp).
  void startup();
  // Stops everything still running; the end of the run.
  void shutdown();
  // The system asks to close the window; true keeps it open.
  bool beforeClose();
  // The graceful exit: stops with progress events, then ends the run.
  void GracefulExit();
  // Stops the answers, the engine's loads and the engine, before the page ends the run itself.
  void PrepareShutdown();
  void ShowWindow() { window_.ShowWindow(); }

  // The page's handlers, and the engine session whose own methods the engine handler binds.
  ChatMethods& chat() { return chat_; }
  KnowledgeMethods& knowledge() { return knowledge_; }
  SettingsMethods& settings() { return settings_; }
  SetupMethods& setup() { return setup_; }
  EngineMethods& engineMethods() { return engineMethods_; }
  WindowMethods& window() { return window_; }
  ModelHubMethods& modelHub() { return modelHub_; }
  McpMethods& mcp() { return mcp_; }
  EngineSession& engine() { return *session_; }
  // Where the bridge's upload route puts files; outlives the bridge.
  bridge::UploadSpool& uploadSpool() { return uploads_; }
  // Whether the bridge's /local-file/ route may serve the file at this real path.
  bool showsLocalImage(const std::filesystem::path& realPath) const;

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
  void publishRunning();
  void cleanupAbandonedConversations();
  enum class StopKind { graceful, shutdown, prepared };
  void stopSequence(StopKind kind);
  void emitProgress(std::string_view stage, std::string_view message);
  // What the engine session asks of the rest of the program around a model change (app.cpp).
  ModelHooks modelHooks();

  std::string environment(const std::string& name) const;
  void emit(std::string_view name, nlohmann::ordered_json payload);

  const AppOptions options_;
  Context appCtx_ = Context::background().with_cancel();

  HeldConfig config_{options_.appDir / "config.json"};

  // Made with the App, so a page call before start-up finds an engine that is not there yet.
  std::unique_ptr<EngineSession> session_;

  // What start-up opens, in its order; page calls reach it through running_ only.
  std::unique_ptr<store::Database> db_;
  secrets::Key encKey_;
  std::unique_ptr<chat::Service> service_;
  std::shared_ptr<rag::VectorStore> ragVS_;  // absent when it could not open
  std::shared_ptr<rag::DocumentStore> ragDS_;
  std::shared_ptr<rag::Embedder> ragEmbedder_;
  RunningRecord running_;

  bridge::UploadSpool uploads_{options_.appDir / "data" / "uploads", rag::kMaxUploadBytes};
  ShownImages shownImages_;

  // Declared after what they use, so they go first: the chat workers end before the service.
  ChatMethods chat_;
  KnowledgeMethods knowledge_;
  SettingsMethods settings_;
  SetupMethods setup_;
  EngineMethods engineMethods_;
  WindowMethods window_;
  ModelHubMethods modelHub_;
  McpMethods mcp_;

  std::atomic<bool> exiting_ = false;
  std::once_flag stopOnce_;

  TaskGroup tasks_;  // last: joins the background tasks before the members above go
};

}  // namespace quenlo::app
