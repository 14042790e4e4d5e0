// What the supervision tests share: a launch record that runs the stand-in engine (directly, or
// through a small shell script in front of it) on a free port in a temporary application
// folder, fast timings, environment knobs for the engine, and bounded waits for events.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/server_config.h"
#include "engine/server_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quenlo::engine {

// Readable test failures for the status record.
inline void PrintTo(const ProcessStatus& s, std::ostream* out) {
  *out << "{running=" << s.Running << " error=\"" << s.Error << "\" notice=\"" << s.Notice << "\"}";
}

}  // namespace quenlo::engine

namespace quenlo::engine::testing {

using quenlo::testing::ScopedEnv;

// The product's waits shrunk to milliseconds.
ServerTiming FastTiming();

class EngineSetup {
 public:
  EngineSetup();

  // The engine started through `runtime/llama-server`, a shell script running `script_body`
  // with the arguments it was given; $ENGINE names the stand-in.
  void UseScript(const std::string& script_body);

  ServerOptions Options() const;
  std::filesystem::path AppDir() const { return dir_.path(); }
  // One JSON object per start of the engine (see the stand-in's STAND_IN_RECORD).
  std::vector<nlohmann::json> LaunchRecords() const;

  ServerConfig config;

 private:
  quenlo::testing::TempDir dir_;
  ScopedEnv record_;
};

// Polls `condition` until it holds or `limit` passes (a bound for a test that fails, not a
// measurement). True when it held.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// Whether the process exists and is not a zombie.
bool ProcessAlive(int pid);

}  // namespace quenlo::engine::testing
