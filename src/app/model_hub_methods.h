// The page's model-hub methods: the recommended models with how each fits this machine, a search
// of the hub and the models of a repository, the download queue with its "hub:download" events,
// the models downloaded into the application's models folder, and the hub's access token. The
// hub's protocol and the downloads themselves are in hub/; here they meet the settings (the
// endpoint, the token in the database), the engine (its model list is reloaded when a download
// is complete) and the page.
//
// Threads: page calls arrive concurrently and each hub call runs on its own bridge worker; the
// downloads run on the queue's worker, whose callbacks reach the engine session and the events
// without a lock of this object (it holds none).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/engine_session.h"
#include "app/held_config.h"
#include "app/running.h"
#include "bridge/dispatcher.h"
#include "chat/event_sink.h"
#include "common/context.h"
#include "hub/download_queue.h"
#include "hub/hub_client.h"

namespace quenlo::app {

struct ModelHubDeps {
  HeldConfig& config;
  EngineSession& engine;
  const RunningRecord& running;
  std::filesystem::path appDir;
  std::shared_ptr<chat::EventSink> events;
  Context ctx;  // the run's
};

// What the page asks to download: a model of a repository, by its file name.
struct DownloadAsk {
  std::string repository;
  std::string name;
  bool with_projector = false;
  std::string role = "chat";
};

class ModelHubMethods {
 public:
  explicit ModelHubMethods(ModelHubDeps deps);

  void registerMethods(bridge::Dispatcher& dispatcher);

  // Takes up the downloads the last run left unfinished. Called once start-up has opened the
  // database, which holds the token a gated repository needs.
  void resumeDownloads();
  // Ends the running download (what arrived is kept for the next start).
  void stopDownloads();

  // Each recommended model with its size and file from the hub, how it fits this machine, the
  // one to take marked; an entry the hub does not answer for is unavailable, with the reason.
  nlohmann::ordered_json GetRecommendedModels();
  Result<std::vector<hub::HubRepository>> SearchHubModels(const std::string& query);
  Result<nlohmann::ordered_json> GetHubRepositoryModels(const std::string& repository);
  Result<nlohmann::ordered_json> DownloadHubModel(const DownloadAsk& ask);
  Status CancelModelDownload(const std::string& id);
  nlohmann::ordered_json GetModelDownloads();
  // The models of the application's own models folder, with their size and, for a download,
  // the repository they came from.
  Result<nlohmann::ordered_json> GetDownloadedModels();
  // Stored encrypted; empty clears it. The token never goes back to the page.
  Status SetHubToken(const Running& running, const std::string& token);
  bool HasHubToken(const Running& running);

 private:
  hub::HubClient hub() const;
  std::string storedToken() const;
  // A download is complete: the engine's list is reloaded, the model named as the picker names
  // it, and the knowledge-base role it may take decided.
  void finish(hub::ModelDownloadStatus& status);
  nlohmann::ordered_json statusJSON(const hub::ModelDownloadStatus& status) const;
  std::filesystem::path modelsDir() const { return deps_.appDir / "models"; }

  ModelHubDeps deps_;
  std::unique_ptr<hub::DownloadQueue> queue_;  // last: its worker calls back into the above
};

}  // namespace quenlo::app
