// Reaches the private state of App for tests: sets up what start-up would have left behind
// (configuration, engine client, knowledge base, hardware, flags) and calls the private steps.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/app.h"

namespace quenlo::app {

class AppTestAccess {
 public:
  static void setConfig(App& app, config::Config config) { app.config_.set(std::move(config)); }
  static void setClient(App& app, std::shared_ptr<llm::Client> client) {
    std::lock_guard lock(app.session_->mu_);
    app.session_->shared_.client = std::move(client);
  }
  static void setServerReady(App& app, bool ready) { app.session_->setReady(ready); }
  static bool serverReady(App& app) { return app.session_->modelReady(); }
  static void setCurrentModel(App& app, std::string name) { app.session_->setCurrentModel(std::move(name)); }
  static std::string currentModel(App& app) { return app.session_->currentModel(); }
  static void setHardware(App& app, system::HardwareInfo hardware) { app.session_->setHardware(std::move(hardware)); }
  // The knowledge base as start-up opens it; without `withCatalogue` only the vector store.
  static void setKnowledgeBase(App& app, std::shared_ptr<rag::VectorStore> store, bool withCatalogue = true) {
    app.ragVS_ = std::move(store);
    if (withCatalogue && app.ragVS_) app.ragDS_ = std::make_shared<rag::DocumentStore>(app.ragVS_->DB());
    app.ready_ = true;  // start-up publishes the knowledge base with the ready flag
  }
  static void setEmbedder(App& app, std::shared_ptr<rag::Embedder> embedder) { app.ragEmbedder_ = std::move(embedder); }

  // Start-up's own steps, for a test of one of them.
  static bool loadConfiguration(App& app) { return app.loadConfiguration(); }
  static bool openStores(App& app) {
    app.openDataKey();
    return app.openDatabase();
  }
  static void migrateSearchKeys(App& app) { app.migrateSearchKeys(); }
  static void createService(App& app) { app.createService(); }
  static void cleanupAbandonedConversations(App& app) { app.cleanupAbandonedConversations(); }
  static store::Database& database(App& app) { return *app.database(); }
  static ModelHooks modelHooks(App& app) { return app.modelHooks(); }

  static std::shared_ptr<llm::Client> client(App& app) { return app.client(); }
  // Whether every background task of start-up ended within `timeout` (no watcher runs then).
  static bool backgroundTasksEnd(App& app, std::chrono::milliseconds timeout) {
    return app.tasks_.wait_for(timeout) && app.session_->tasks_.wait_for(timeout);
  }
  static void waitForEngineTasks(App& app) { app.session_->waitForBackgroundTasks(); }

  static Status generatePresetFile(App& app) { return app.session_->generatePresetFile(); }
  static bool regeneratePresetWithoutMmproj(App& app, const std::string& name) {
    return app.session_->regeneratePresetWithoutMmproj(name);
  }
  static std::vector<models::ModelPreset> presets(App& app) { return app.session_->presets(); }
  static std::map<std::string, std::string> presetRelPaths(App& app) { return app.session_->presetRelativePaths(); }
};

}  // namespace quenlo::app
