// The first-run methods: the engines and the model folders found on this computer, and using
// one; and the RPC workers' check of the settings page (whether each worker takes a TCP
// connection, all checked at once under one time-out) with the start without them that the page
// offers when a worker did not answer at start. Nothing found is copied or moved: an engine is
// run where it lies, and a folder's models are named in the preset file by their own paths.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/engine_session.h"
#include "app/held_config.h"
#include "app/model_types.h"
#include "app/running.h"
#include "bridge/dispatcher.h"
#include "engine/engine_discovery.h"
#include "engine/rpc_workers.h"

namespace quenlo::app {

struct SetupDeps {
  HeldConfig& config;
  EngineSession& engine;
  const RunningRecord& running;
  std::filesystem::path appDir;
  // Runs the engine session's start-up in the background (an engine was just created).
  std::function<void()> runEngine;
};

class SetupMethods {
 public:
  explicit SetupMethods(SetupDeps deps) : deps_(std::move(deps)) {}

  void registerMethods(bridge::Dispatcher& dispatcher);

  Result<std::vector<engine::FoundEngine>> FindEngines();
  Status UseEngine(const Running& running, const std::string& path);
  // The folders take seconds: their scans are bounded, not instant.
  Result<std::vector<ProposedModelFolder>> FindModelFolders();
  Status UseModelFolder(const std::string& path);
  // Whether each worker takes a connection; an empty list checks the configured ones.
  std::vector<engine::WorkerProbe> CheckRPCWorkers(std::vector<std::string> addresses);
  // Starts the engine held back at start by a worker that did not answer, without the workers.
  Status StartWithoutRPCWorkers(const Running& running);

 private:
  std::string engineAPIKey(const Running& running) const;

  SetupDeps deps_;
};

}  // namespace quenlo::app
