// The application object: one per run. It owns the configuration, the stores, the engine
// supervisor and client, the chat service and the knowledge base, and answers every method the
// page calls (registered in method_table.cpp). Start-up, the three ways of stopping and the
// window's close request are in lifecycle.cpp; the engine's start-up in engine_task.cpp.
//
// Threads: page calls arrive concurrently from the bridge; start-up, the chat workers and the
// engine watchers run on tasks of their own. Each group of fields is guarded as noted; flags
// are atomic. No lock is held across engine I/O, a model load or an event.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/auxiliary_model_keeper.h"
#include "app/desktop.h"
#include "app/line_forwarder.h"
#include "app/model_types.h"
#include "chat/event_sink.h"
#include "chat/service.h"
#include "common/context.h"
#include "common/tasks.h"
#include "config/config.h"
#include "llm/auxiliary_types.h"
#include "llm/client.h"
#include "llm/model_preset.h"
#include "llm/server_process.h"
#include "llm/server_status.h"
#include "rag/collection.h"
#include "rag/document_store.h"
#include "rag/embedder.h"
#include "rag/knowledge_bases.h"
#include "rag/vector_store.h"
#include "secrets/secrets.h"
#include "store/database.h"
#include "system/hardware.h"

namespace quenlo::search {
class SearchChain;
}

namespace quenlo::app {

// Guard texts the page shows.
inline constexpr std::string_view kNotReady = "应用未就绪。";
inline constexpr std::string_view kNotReadyForSend = "应用未就绪，请检查配置和数据。";
inline constexpr std::string_view kNoModel = "AI 服务未启动，请等待服务就绪或检查配置。";
inline constexpr std::string_view kNoClient = "客户端未初始化";
inline constexpr std::string_view kNoKnowledgeBase = "知识库未初始化";

// Waits of the engine's start-up; tests shrink them.
struct EngineTiming {
  std::chrono::milliseconds readyTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds defaultLoadWait{std::chrono::minutes(5)};
  std::chrono::milliseconds backgroundLoadWait{std::chrono::minutes(10)};
  std::chrono::milliseconds restartLoadWait{std::chrono::minutes(2)};
  std::chrono::milliseconds monitorInterval{std::chrono::seconds(5)};
  std::chrono::milliseconds mmprojRetryPause{std::chrono::seconds(2)};
  // A switch waits for the new model by its file size: perGiB of the file, within min and max;
  // unknownSize when the size cannot be read.
  std::chrono::milliseconds switchLoadWaitMin{std::chrono::seconds(180)};
  std::chrono::milliseconds switchLoadWaitMax{std::chrono::seconds(600)};
  std::chrono::milliseconds switchLoadWaitPerGiB{std::chrono::seconds(30)};
  std::chrono::milliseconds switchLoadWaitUnknownSize{std::chrono::seconds(300)};
  std::chrono::milliseconds propsDeadline{std::chrono::seconds(15)};
  std::chrono::milliseconds rollbackWait{std::chrono::seconds(30)};
  std::chrono::milliseconds loraResetDeadline{std::chrono::seconds(5)};
  // After a failed load: the pause between looks at the engine's output until it stops growing.
  std::chrono::milliseconds outputSettlePause{50};
  // The polls of every wait for a model load, at start-up and while switching.
  llm::WaitTiming loadPolls;
};

struct AppOptions {
  std::filesystem::path appDir;
  std::shared_ptr<Desktop> desktop;
  std::shared_ptr<chat::EventSink> events;
  // Environment lookup (OLLAMA_API_KEY, TAVILY_API_KEY); tests replace it.
  std::function<std::string(const std::string&)> getenv;
  llm::ServerTiming serverTiming;
  EngineTiming engineTiming;
  chat::ChatTimings chatTimings;
  // Hardware detection; tests give a fixed record.
  std::function<system::HardwareInfo()> detectHardware;
};

struct SearchAPIKeys {
  std::string ollama_api_key;
  std::string tavily_api_key;
  bool ollama_api_key_set = false;
  bool tavily_api_key_set = false;
};
void to_json(nlohmann::ordered_json& j, const SearchAPIKeys& keys);
void from_json(const nlohmann::ordered_json& j, SearchAPIKeys& keys);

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
  bool isReady() const { return ready_; }
  // Waits for the background tasks of start-up (tests and shut-down).
  void waitForBackgroundTasks();

  // Chat and conversations (methods_chat.cpp).
  Status SendMessage(chat::SendMessageParams params);
  Status RegenerateMessage(const std::string& messageID, const std::string& searchMode);
  void StopGeneration();
  Status StopThinking();
  Result<std::vector<chat::Conversation>> GetConversations();
  Result<std::vector<chat::Message>> GetMessages(const std::string& conversationID);
  Result<chat::Conversation> CreateConversation();
  Status RenameConversation(const std::string& id, const std::string& title);
  Status DeleteConversation(const std::string& id);
  Status DeleteMessage(const std::string& messageID);
  Result<std::vector<chat::Message>> SearchMessages(const std::string& query);
  Result<std::string> ExportConversation(const std::string& id, const std::string& format);
  Result<bool> ExportConversationWithDialog(const std::string& id, const std::string& format);
  std::vector<chat::AbnormalConversation> GetCleanupResult();

  // Engine and model (methods_engine.cpp, models.cpp).
  llm::ServerStatus GetServerStatus();
  std::string GetServerLogs();
  Result<std::vector<ModelOption>> GetAvailableModels();
  SwitchResult SwitchModel(const std::string& modelName);
  Status ReloadModels();
  Status DeleteModel(const std::string& modelName);
  llm::ModelCapabilities GetModelCapabilities();
  SmartParamsInfo GetSmartParams();
  Result<int64_t> CountTokens(const std::vector<llm::ChatMessage>& messages);
  Result<std::vector<int64_t>> Tokenize(const std::string& text);
  Result<std::string> ApplyTemplate(const std::vector<llm::ChatMessage>& messages);
  Result<std::vector<llm::LoraAdapter>> GetLoraAdapters();
  Status SetLoraAdapters(const std::vector<llm::LoraAdapter>& adapters);
  Result<std::string> SelectLoraFile();
  Result<std::vector<llm::SlotInfo>> GetSlots();
  Status SaveSlot(int64_t slot);
  Status RestoreSlot(int64_t slot);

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
  Result<std::vector<rag::DocumentMeta>> ListDocuments(const std::string& collection);
  Status DeleteDocument(const std::string& collection, const std::string& documentID);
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
  void reportMissingPaths();
  void openDataKey();
  bool openDatabase();
  void migrateSearchKeys();
  void openKnowledgeBase();
  void createSupervisor();
  void cleanupAbandonedConversations();
  enum class StopKind { graceful, shutdown, prepared };
  void stopSequence(StopKind kind);
  void emitProgress(std::string_view stage, std::string_view message);

  // Engine start-up and watchers (engine_task.cpp).
  void startServerAndWatch(std::shared_ptr<llm::Server> server);
  void chooseDefaultModel();
  void loadDefaultModel(llm::Client& engineClient, const std::string& name);
  void startWatchers(const std::shared_ptr<llm::Server>& server);
  void reloadCrashedModel(const Context& ctx, llm::Client& engineClient, const std::string& name);
  // How a reload after a death is reported: after an engine restart or a model crash.
  struct ReloadTexts {
    std::string_view alreadyLog;
    std::string_view requestFailedLog;
    std::string_view requestFailedStatus;  // followed by the error's text
    std::string_view waitFailedLog;
    std::string_view waitFailedStatus;     // followed by the error's text
  };
  // Loads `name` again and waits for it; a failure is logged and shown to the page.
  bool reloadModel(const Context& ctx, llm::Client& engineClient, const std::string& name, const ReloadTexts& texts);
  void detectModel(std::string_view failureLog);
  void onWatchStatus(llm::ServerStatus status);
  void onEngineRestart();
  void routerMonitor(const Context& ctx);
  // `wanted`, when given, is asked at every poll; the wait ends (cancelled) once it says no.
  Status waitForModel(const Context& ctx, const std::string& name, std::chrono::milliseconds timeout, bool reportProgress,
                      const std::function<bool()>& wanted = {});
  void backgroundWait(std::string name);
  bool tryReloadWithoutMmproj(const Context& ctx, const std::string& name);
  void sendSwitchSuccess();
  // Loads the reranker and a dedicated embedding model beside the chat model when they do not run.
  void keepAuxiliaryModels(const Context& ctx);
  void reportAuxiliaryModelFailure(const llm::AuxiliaryModel& model, const std::string& error);
  llm::ServerStatus runningStatus();
  std::vector<std::string> validatePaths();

  // Model switching (switch_model.cpp).
  std::optional<llm::ModelPreset> findPreset(const std::string& name) const;
  std::string engineOutput();
  std::string getServerStderrHint();
  std::string detectOOMError();
  // A failed load as the user reads it: the out-of-memory explanation when the engine's output
  // shows one, else `text` with the engine's hint. The engine's reasons come through its own
  // pipe and may still be on the way when the failure is seen, so the output settles first.
  std::string loadFailureText(std::string text);
  void waitForEngineOutputToSettle();
  std::chrono::milliseconds calculateLoadTimeout(const std::string& name) const;
  std::string vramPreCheck(const std::string& name);
  std::string specTypeCompatCheck(const std::string& name);
  std::string switchPrepare(const std::string& name);
  // With auxiliary models the engine holds more than one model and evicts the least recently
  // used, which may be the reranker rather than the chat model being replaced: with one chat
  // model at a time the previous one is unloaded before the next one loads.
  void unloadReplacedModel(const std::string& previous, const std::string& next);
  // {loaded already before the request, failure text (empty on success)}
  std::pair<bool, std::string> switchLoadModel(const std::string& name);
  void switchWaitReady(const std::string& name);
  SwitchResult switchFinalize(const std::string& name, const std::string& previous);
  void saveSwitchedModelPath(const std::string& name);
  void resetLoraScales();
  llm::ServerStatus readyStatus(const std::string& name);
  void emitSwitchSuccess(const std::string& name);
  SwitchResult handleSwitchFailure(const std::string& name, const std::string& previous, const std::string& failure);
  bool restorePreviousModel(const std::string& previous, const std::string& failure);

  // Models (models.cpp).
  // `runningDefault` names the model that holds the "default" alias in a running instance.
  Status generatePresetFile(const std::string& runningDefault = {});
  // The preset list and file as they were before a rewrite, to put back when the engine refuses
  // the new file.
  struct PresetState {
    std::vector<llm::ModelPreset> presets;
    std::map<std::string, std::string> relPaths;
    Result<std::string> fileText;
  };
  PresetState presetState() const;
  // The model holding the "default" alias in a running instance: the engine refuses a preset
  // file that gives the alias to another model while that one runs.
  std::string runningDefault(const llm::Client& engineClient) const;
  // Has the engine re-read the preset file; when it refuses, `before` goes back and is read
  // again, so the engine keeps serving the list it had. The refusal is returned.
  Status reloadPresetFile(const llm::Client& engineClient, const PresetState& before);
  bool regeneratePresetWithoutMmproj(const std::string& modelName);
  std::map<std::string, std::string> presetGlobals(const std::vector<llm::ModelPreset>& presets, bool full);

  // Clients and keys (methods_config.cpp).
  std::string serverAPIKey();
  std::pair<std::string, std::string> searchKeysInEffect();
  std::shared_ptr<llm::Client> newClient(const config::Config& config);
  std::shared_ptr<search::SearchChain> buildSearchChain();
  Status slotAction(int64_t slot, bool save);
  // After the current model's files were deleted (methods_engine.cpp).
  void switchAwayFromDeletedModel();

  // Helpers.
  std::string environment(const std::string& name) const;
  // The database and the chat service once start-up has opened them, else nullptr.
  store::Database* database() const { return dbHandle_.load(std::memory_order_acquire); }
  chat::Service* service() const { return serviceHandle_.load(std::memory_order_acquire); }
  std::shared_ptr<const config::Config> getConfig() const;
  void setConfig(config::Config config);
  std::shared_ptr<llm::Client> client() const;
  std::string currentModel() const;
  void setCurrentModel(std::string name);
  void emit(std::string_view name, nlohmann::ordered_json payload);
  void emitStatus(const llm::ServerStatus& status);
  void emitSwitchProgress(nlohmann::ordered_json progress);
  Status requireReady(std::string_view text = kNotReady) const;
  Status requireModel() const;
  Status requireClient() const;
  Status requireKnowledgeBase() const;
  rag::KnowledgeBase knowledgeBase() const;
  // Runs a chat worker with fault recovery; errors become "error" events.
  void runChatWorker(std::string name, std::string fallbackConversation, std::function<Status()> work);

  const AppOptions options_;
  const std::filesystem::path appDir_;
  Context appCtx_ = Context::background().with_cancel();

  mutable std::shared_mutex configMu_;
  std::shared_ptr<const config::Config> config_;  // guarded by configMu_; absent before start-up loads it

  // Before the supervisor: its output reader hands lines to this until the supervisor is gone.
  std::unique_ptr<LineForwarder> engineOutput_;
  std::mutex serverMu_;
  std::shared_ptr<llm::Server> server_;  // guarded by serverMu_
  std::function<void()> watchCancel_;    // guarded by serverMu_

  mutable std::mutex clientMu_;
  std::shared_ptr<llm::Client> client_;  // guarded by clientMu_; replaced whole by UpdateConfig
  // What the engine was started with (set once by start-up): clients made later keep them.
  std::string launchedAPIBase_;
  std::optional<std::string> launchedKey_;

  std::unique_ptr<store::Database> db_;  // set once by start-up, before ready_
  // Published copies of db_ and service_ for calls that may come before start-up is done.
  std::atomic<store::Database*> dbHandle_ = nullptr;
  std::atomic<chat::Service*> serviceHandle_ = nullptr;
  secrets::Key encKey_;                  // set once by start-up, before ready_
  std::unique_ptr<chat::Service> service_;
  system::HardwareInfo hwInfo_;
  bool hwDetected_ = false;

  std::shared_ptr<rag::VectorStore> ragVS_;  // absent when the knowledge base could not be opened
  std::shared_ptr<rag::DocumentStore> ragDS_;
  std::shared_ptr<rag::Embedder> ragEmbedder_;

  std::atomic<bool> ready_ = false;
  std::atomic<bool> serverReady_ = false;
  std::atomic<bool> isSwitching_ = false;
  std::atomic<bool> exiting_ = false;
  std::once_flag stopOnce_;

  std::mutex cleanupResultMu_;
  std::vector<chat::AbnormalConversation> cleanupResult_;  // guarded by cleanupResultMu_

  mutable std::shared_mutex presetsMu_;
  std::vector<llm::ModelPreset> presets_;                  // guarded by presetsMu_
  std::map<std::string, std::string> presetRelPaths_;      // guarded by presetsMu_

  mutable std::shared_mutex currentModelMu_;
  std::string currentModelName_;  // guarded by currentModelMu_

  mutable std::shared_mutex switchingToMu_;
  std::string switchingTo_;  // guarded by switchingToMu_

  AuxiliaryModelKeeper auxiliaryModels_{
      [this](const llm::AuxiliaryModel& model, const std::string& error) { reportAuxiliaryModelFailure(model, error); }};

  TaskGroup chatTasks_;  // the chat workers; joined before the service goes
  TaskGroup tasks_;      // last: joins the background tasks before the members above go
};

}  // namespace quenlo::app
