// Start-up in its fixed order, the three ways of stopping (graceful exit with progress, the
// end of the run, the prepared stop), and the window's close request.
#include <fmt/format.h>

#include <algorithm>

#include "app/app.h"
#include "common/log.h"
#include "engine/leftover_engines.h"
#include "rag/embedder.h"
#include "rag/knowledge_bases.h"
#include "rag/stale_documents.h"
#include "rag/unfinished_documents.h"
#include "store/store.h"

namespace quenlo::app {
namespace {

// The default knowledge base is listed (and can be chosen) before anything is stored in it.
void ensureDefaultKnowledgeBase(rag::VectorStore& store) {
  auto listed = store.ListCollections();
  // Without a listing it is unknown whether the collection exists, so none is created. Neither
  // this nor a failed creation stops start-up.
  if (!listed) return;
  if (std::ranges::any_of(*listed, [](const auto& c) { return c.Name == rag::kDefaultKnowledgeBase; })) return;
  if (auto created = store.CreateCollection(rag::kDefaultKnowledgeBase, 0); !created) {
    log::warn("[startup] create default knowledge base failed", {log::err(created.error())});
  }
}

// The longest a stop waits for the chat workers; after that it logs a warning and goes on with the
// next step.
constexpr auto kWorkerStopWait = std::chrono::seconds(5);

// Holds the engine record, the key file, the database and the rag folder; config.json and the
// models folder lie directly in the application's folder.
std::filesystem::path dataDir(const std::filesystem::path& appDir) { return appDir / "data"; }

// The value of a key moved out of config.json, as text.
std::string keyText(const nlohmann::ordered_json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// An absent member and an empty string both count as no key. A number such as 12345 counts as one,
// and keyText turns it into the text "12345".
bool presentKey(const nlohmann::ordered_json& engines, const char* name) {
  auto member = engines.find(name);
  return member != engines.end() && !(member->is_string() && member->get<std::string>().empty());
}

// The first two both mean that the database holds the key, so the file's copy may go; `failed`
// keeps it in the file.
enum class KeyMove { moved, alreadyHeld, failed };

// A key already in the database was set from the settings page after an earlier move, so it
// is newer than the file's and stays.
KeyMove moveSearchKey(store::Database& db, std::string_view setting, const std::string& value, const secrets::Key& key) {
  auto stored = store::GetEncryptedSetting(db, setting, key);
  // A failed read is not taken for an empty setting: writing then could replace a newer key with
  // the file's.
  if (!stored) {
    log::error("[startup] read stored search API key failed", {{"setting", setting}, log::err(stored.error())});
    return KeyMove::failed;
  }
  if (!stored->empty()) return KeyMove::alreadyHeld;
  if (auto saved = store::SetEncryptedSetting(db, setting, value, key); !saved) {
    log::error("[startup] migrate search API key failed", {{"setting", setting}, log::err(saved.error())});
    return KeyMove::failed;
  }
  return KeyMove::moved;
}

// Until the key is back, nothing that needs it can be stored, and what was stored with it
// cannot be read.
std::string missingKeyText(const std::filesystem::path& keyFile, const Error& error) {
  return fmt::format(
      "无法加载数据加密密钥: {}\n\n密钥文件: {}\n\n"
      "在此问题解决之前，新的对话和消息无法保存，已加密的内容无法显示。"
      "请确认该文件完好（32 字节）且当前用户可以读取（请勿删除它，否则已加密的内容将无法恢复），然后重新启动 Quenlo。",
      error.message(), keyFile.string());
}

// The user's settings were set aside for the defaults; the kept copy is how they get them back.
std::string rejectedConfigText(const config::RejectedFile& rejected) {
  std::string kept = rejected.copy_error
                         ? fmt::format("保留原配置文件副本失败: {}", rejected.copy_error->message())
                         : fmt::format("已保留原配置文件副本: {}", rejected.kept_copy.string());
  return fmt::format("配置文件中有无效的设置: {}\n已改用默认配置运行。\n{}", rejected.reason.message(), kept);
}

}  // namespace

// Only the configuration and the database can end start-up early; a missing data key, preset file
// or knowledge base is reported and the rest goes on. After an early return nothing has been
// published, so stopSequence finds no record and has no stores to close.
void App::startup() {
  // Engines left over from an earlier run go first, before this run creates its own.
  engine::KillOrphanLlamaServers(dataDir(options_.appDir) / "engine.json");
  session_->setHardware(options_.detectHardware ? options_.detectHardware() : system::DetectHardware());
  if (!loadConfiguration()) return;
  const bool localEngine = config_.get()->engine_mode != "remote";
  if (localEngine) {
    ensureModelsFolder();
    session_->chooseEngine();
  }
  // The key comes before the database, because store::Init takes it.
  openDataKey();
  if (!openDatabase()) return;
  // Needs the key and the open database, and must precede createService: the search chain is built
  // from the stored keys, so a key moved now is already used in this run.
  migrateSearchKeys();
  // In remote mode the default Status stands in for the call; it counts as success, so nothing is
  // logged.
  if (auto written = localEngine ? session_->generatePresetFile() : Status{}; !written) {
    log::error("[startup] generate preset file failed", {log::err(written.error())});
  }
  // The engine is created before the service and the knowledge base, since both take their client
  // from the session.
  session_->createEngine(*config_.get(), EngineAPIKey(*config_.get(), *db_, encKey_));
  createService();
  // Follows createService because it hands the stores to service_, and precedes publishRunning
  // because the record takes its pointers to them.
  openKnowledgeBase();
  publishRunning();
  modelHub_.resumeDownloads();
  mcp_.start(*running_.get());

  // Launched only now because the clean-up uses service_, which has to exist and be fully set up
  // by then.
  tasks_.launch("abandoned conversations", [this] { cleanupAbandonedConversations(); });
  tasks_.launch("engine start-up", [this] { session_->run(); });
}

void App::createService() {
  // The shared pointer keeps this snapshot alive while the service is built, even if a setting
  // changes meanwhile and another record takes its place.
  auto config = config_.get();
  const Environment env = [this](const std::string& name) { return environment(name); };
  service_ = std::make_unique<chat::Service>(chat::ServiceDeps{.client = session_->client(),
                                                               .searchChain = BuildSearchChain(SearchKeysInEffect(db_.get(), encKey_, env)),
                                                               .db = db_.get(),
                                                               .config = *config,
                                                               .encKey = encKey_,
                                                               .appDir = options_.appDir,
                                                               .timings = options_.chatTimings});
  service_->SetEventSink(options_.events);
}

void App::publishRunning() {
  // The record borrows: the App keeps owning the objects. The database and service must exist
  // here, as both are dereferenced, while the three knowledge base pointers are null when it could
  // not be opened, which the knowledge methods test for.
  running_.publish({.db = *db_,
                    .encKey = encKey_,
                    .service = *service_,
                    .knowledgeBase = {ragVS_.get(), ragDS_.get(), ragEmbedder_.get()},
                    .engineEmbedder = dynamic_cast<rag::ClientEmbedder*>(ragEmbedder_.get())});
}

bool App::loadConfiguration() {
  auto loaded = config::Load(options_.appDir / "config.json");
  if (!loaded) {
    log::error("load config failed", {log::err(loaded.error())});
    options_.desktop->ShowError("配置加载失败", fmt::format("加载配置文件失败: {}", loaded.error().message()));
    return false;
  }
  // A rejected file differs from a failed load: the user is told and start-up continues on the
  // defaults that `loaded` then carries.
  if (loaded->rejected) options_.desktop->ShowError("配置无效", rejectedConfigText(*loaded->rejected));
  config_.set(std::move(loaded->config));
  return true;
}

// The engine's router refuses to start without its models folder, and the first-run guide
// names it as the place to copy models into.
void App::ensureModelsFolder() {
  std::error_code error;
  // The overload with an error code does not throw, and a folder that already exists is no error.
  // A real failure is only logged, leaving start-up to continue.
  std::filesystem::create_directories(options_.appDir / "models", error);
  if (error) log::warn("[startup] create the models folder failed", {{"path", (options_.appDir / "models").string()}, {"error", error.message()}});
}

void App::openDataKey() {
  const auto keyFile = dataDir(options_.appDir) / ".enc_key";
  auto key = secrets::LoadOrCreateKey(keyFile);
  if (!key) {
    log::error("[startup] load encryption key failed", {log::err(key.error())});
    options_.desktop->ShowError("数据密钥加载失败", missingKeyText(keyFile, key.error()));
    // encKey_ stays unset, which migrateSearchKeys tests for; the database is still opened with
    // it.
    return;
  }
  encKey_ = std::move(*key);
}

bool App::openDatabase() {
  auto db = store::Init(dataDir(options_.appDir) / "quenlo.db", encKey_);
  if (!db) {
    log::error("init database failed", {log::err(db.error())});
    options_.desktop->ShowError("数据库初始化失败", fmt::format("初始化数据库失败: {}", db.error().message()));
    return false;
  }
  db_ = std::move(*db);
  return true;
}

void App::migrateSearchKeys() {
  // Without a key nothing can be encrypted, so the keys stay in config.json for a later start.
  if (!encKey_) return;
  // The file is read again as plain JSON because the configuration record has no place for
  // "search_engines".
  auto raw = config::LoadRaw(options_.appDir / "config.json");
  if (!raw || !raw->is_object()) return;
  auto engines = raw->find("search_engines");
  if (engines == raw->end() || !engines->is_object()) return;
  // Suppose the file has both keys, the database already holds the first and writing the second
  // fails: present is 2, held 1 and moved 0, so the file is left as it is. The next start finds
  // the first already held and tries the second again.
  int present = 0, moved = 0, held = 0;
  for (auto [member, setting] : {std::pair{"ollama_api_key", store::kSettingSearchOllamaAPIKey},
                                 std::pair{"tavily_api_key", store::kSettingSearchTavilyAPIKey}}) {
    if (!presentKey(*engines, member)) continue;
    ++present;
    switch (moveSearchKey(*db_, setting, keyText((*engines)[member]), encKey_)) {
      case KeyMove::moved: ++moved; break;
      case KeyMove::alreadyHeld: ++held; break;
      case KeyMove::failed: break;
    }
  }
  // The file keeps its keys until the database holds every one of them: a key dropped from
  // the file before it is stored would be lost.
  if (present == 0 || moved + held < present) return;
  log::info("[startup] migrated search API keys from config.json to database", {{"moved", moved}, {"already_held", held}});
  // When this rewrite fails nothing is lost: the next start finds the keys already held, counts
  // them as such and tries to drop them again.
  if (auto saved = config_.dropFromFile("search_engines"); !saved) {
    log::error("[startup] rewrite config.json without search API keys failed", {log::err(saved.error())});
  }
}

void App::openKnowledgeBase() {
  auto folder = dataDir(options_.appDir) / "rag";
  auto opened = rag::VectorStore::Open(folder);
  if (!opened) {
    log::error("[startup] RAG vector store init failed (RAG disabled)", {log::err(opened.error())});
    // Leaves ragVS_ null and the service without SetRAG; the rest of start-up goes on without a
    // knowledge base.
    return;
  }
  ragVS_ = std::move(*opened);
  ensureDefaultKnowledgeBase(*ragVS_);
  // Works on the vector store's own database, so that store has to be open first and must not be
  // closed while documents are still in use.
  ragDS_ = std::make_shared<rag::DocumentStore>(ragVS_->DB());
  // Done before the running record is published: no upload of this run can have begun, so what is
  // unfinished now stems from an earlier one.
  if (auto removed = rag::RemoveUnfinishedDocuments(*ragVS_, *ragDS_); !removed) {
    log::error("[startup] removing unfinished uploads failed", {log::err(removed.error())});
  }
  auto config = config_.get();
  // A configured embedding model wins; with none, the engine's current model is used.
  std::string embedModel = config->embedding_model.empty() ? session_->currentModel() : config->embedding_model;
  auto embedder = std::make_shared<rag::ClientEmbedder>(session_->client(), embedModel);
  // Lets the embedder ask for the session's current model later, as it may differ from the one
  // read above. The callback captures `this`, so it must not be called once the App is gone.
  embedder->SetCurrentModelFn([this] { return session_->currentModel(); });
  ragEmbedder_ = embedder;
  std::string collection = config->rag_active_kb.empty() ? "default" : config->rag_active_kb;
  service_->SetRAG({.vectorStore = ragVS_,
                    .docStore = ragDS_,
                    .embedder = ragEmbedder_,
                    .staleDocuments = std::make_shared<rag::StaleDocuments>(ragDS_),
                    .collection = collection,
                    .enabled = config->rag_enabled});
  log::info("[startup] RAG initialized", {{"dir", folder.string()},
                                         {"collection", collection},
                                         {"embed_model", embedModel},
                                         {"enabled", config->rag_enabled}});
}

void App::cleanupAbandonedConversations() {
  auto removed = service_->CleanupAbnormalConversations();
  if (removed.empty()) return;
  // Titles are the user's words: the log gets their lengths only.
  std::vector<size_t> titleLengths;
  // Sizes are in bytes, not characters: a title of two Chinese characters in UTF-8 counts as 6.
  for (const auto& conversation : removed) titleLengths.push_back(conversation.Title.size());
  log::info("[startup] removed abnormal conversations", {{"count", removed.size()}, {"title_lengths", titleLengths}});
  // Kept before the event goes out, so the result is already there when a page reacts to it.
  chat_.keepCleanupResult(removed);
  emit("chat:abnormal_cleanup", {{"count", removed.size()}, {"removed", removed}});
}

void App::emitProgress(std::string_view stage, std::string_view message) {
  emit("shutdown:progress", {{"stage", stage}, {"message", message}});
}

// The order matters: answers stop first, the engine's loads and watchers next (so nothing starts
// it again), then the background summaries that write the database, and the stores last.
void App::stopSequence(StopKind kind) {
  const bool progress = kind == StopKind::graceful;
  const char* prefix = kind == StopKind::graceful ? "graceful exit" : kind == StopKind::shutdown ? "shutting down" : "prepare shutdown";
  // Start-up may still be under way: what it has not published yet it closes at the end of the run.
  const Running* running = running_.get();
  // Cancelled before the first wait, so work under this context winds down while the following
  // steps wait for it.
  appCtx_.cancel();
  modelHub_.stopDownloads();
  if (running) running->service.StopGeneration();
  mcp_.stop();
  if (!chat_.waitForWorkers(kWorkerStopWait)) log::warn(fmt::format("{}: chat workers still running", prefix));
  if (progress) emitProgress("stopping_generation", "正在停止生成...");
  if (running) running->service.WaitForBackgroundWork();

  // The engine's presence decides only whether the page is told; stop() is called in either case.
  if (session_->hasEngine() && progress) emitProgress("stopping_server", "正在关闭服务...");
  if (auto stopped = session_->stop(); !stopped) {
    log::error(kind == StopKind::prepared ? "prepare shutdown: stop failed" : fmt::format("{}: stop server failed", prefix),
               {log::err(stopped.error())});
  }
  // A prepared stop ends here, with the stores still open and no "done" event.
  if (kind == StopKind::prepared) return;
  if (running && running->knowledgeBase.store) {
    if (progress) emitProgress("closing_rag", "正在关闭知识库...");
    // A failed close is logged and does not keep the database below from being closed.
    if (auto closed = running->knowledgeBase.store->Close(); !closed) {
      log::error(fmt::format("{}: close RAG vector store failed", prefix), {log::err(closed.error())});
    }
  }
  if (running) {
    if (progress) emitProgress("closing_db", "正在关闭数据库...");
    running->db.close();
  }
  if (progress) emitProgress("done", "再见 👋");
}

void App::GracefulExit() {
  bool expected = false;
  // Only the first request gets through; repeated ones return at once. The flag also makes
  // beforeClose let the window go when Quit closes it.
  if (!exiting_.compare_exchange_strong(expected, true)) return;
  // The window may have been hidden by an earlier close request, and the progress is shown in it.
  ShowWindow();
  tasks_.launch("graceful exit", [this] {
    // If another stop is already under way, call_once waits for it to finish, so Quit follows a
    // completed stop either way.
    std::call_once(stopOnce_, [this] { stopSequence(StopKind::graceful); });
    options_.desktop->Quit();
  });
}

void App::shutdown() {
  // Does nothing when a graceful or prepared stop has already run, since all three share
  // stopOnce_.
  std::call_once(stopOnce_, [this] { stopSequence(StopKind::shutdown); });
}

void App::PrepareShutdown() {
  std::call_once(stopOnce_, [this] { stopSequence(StopKind::prepared); });
}

bool App::beforeClose() {
  // False lets the window close and true keeps it. Once an exit has begun the close must pass, or
  // Quit would be held up by the branches below.
  if (exiting_) return false;
  if (config_.current().close_action == "exit") {
    // Launched as a task because GracefulExit calls ShowWindow directly, which should not happen
    // inside the window's own close request.
    tasks_.launch("close to exit", [this] { GracefulExit(); });
  } else {
    options_.desktop->HideWindow();
  }
  return true;
}

}  // namespace quenlo::app
