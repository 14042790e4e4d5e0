// Reaches the private state of App for tests: sets up what start-up would have left behind
// (configuration, engine client, the running record, hardware, flags) and calls the private steps.
#pragma once

#include <memory>
#include <stdexcept>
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
  // What start-up leaves for the page methods: the stores and the chat service opened in the
  // test's folder as start-up opens them, the knowledge base given (none by default; without
  // `withCatalogue` only its vector store), all published as the running record.
  struct RunningParts {
    std::shared_ptr<rag::VectorStore> store;
    bool withCatalogue = true;
    std::shared_ptr<rag::Embedder> embedder;
  };
  static const Running& publishRunning(App& app) { return publishRunning(app, RunningParts{}); }
  static const Running& publishRunning(App& app, RunningParts parts) {
    if (!app.config_.get()) app.config_.set(config::DefaultConfig());
    if (!app.db_) {
      app.openDataKey();
      if (!app.openDatabase()) throw std::runtime_error("the test database cannot be opened");
    }
    if (!app.service_) app.createService();
    app.ragVS_ = std::move(parts.store);
    if (parts.withCatalogue && app.ragVS_) app.ragDS_ = std::make_shared<rag::DocumentStore>(app.ragVS_->DB());
    app.ragEmbedder_ = std::move(parts.embedder);
    app.publishRunning();
    return *app.running_.get();
  }

  // Start-up's own steps, for a test of one of them.
  static bool loadConfiguration(App& app) { return app.loadConfiguration(); }
  static bool openStores(App& app) {
    app.openDataKey();
    return app.openDatabase();
  }
  static void migrateSearchKeys(App& app) { app.migrateSearchKeys(); }
  static void createService(App& app) { app.createService(); }
  static void cleanupAbandonedConversations(App& app) { app.cleanupAbandonedConversations(); }
  static store::Database& database(App& app) { return *app.db_; }
  static ModelHooks modelHooks(App& app) { return app.modelHooks(); }

  static std::shared_ptr<llm::Client> client(App& app) { return app.session_->client(); }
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
