// The engine's page methods: the session's own (status, models, switching, tokenizer, LoRA,
// slots), and those that need more than the engine: the reasoning stop (the running answer's
// id), the model's capabilities, the LoRA file dialog and the parameter report of the settings.
#pragma once

#include <filesystem>

#include "app/desktop.h"
#include "app/engine_session.h"
#include "app/held_config.h"
#include "app/running.h"
#include "bridge/dispatcher.h"
#include "common/context.h"

namespace quenlo::app {

struct EngineDeps {
  EngineSession& engine;
  const RunningRecord& running;
  HeldConfig& config;
  Desktop& desktop;
  std::filesystem::path appDir;
  Context ctx;  // the run's
};

class EngineMethods {
 public:
  explicit EngineMethods(EngineDeps deps) : deps_(std::move(deps)) {}

  void registerMethods(bridge::Dispatcher& dispatcher);

  Status StopThinking(const Running& running);
  // Text input only until start-up is done.
  llm::ModelCapabilities GetModelCapabilities();
  Result<std::string> SelectLoraFile();
  // Before start-up has detected the hardware the report has no hardware and assumes none.
  Result<SmartParamsInfo> GetSmartParams();

 private:
  EngineDeps deps_;
};

}  // namespace quenlo::app
