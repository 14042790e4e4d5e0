#include "engine_setup.h"

#include <cstdlib>
#include <thread>

#include "engine/proc_table.h"
#include "stand_in_process.h"
#include "support/processes.h"

namespace quenlo::engine::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


}  // namespace

ServerTiming FastTiming() {
  ServerTiming t;
  t.health_probe_timeout = 500ms;
  t.ready_poll_interval = 20ms;
  t.stop_grace = 300ms;
  t.output_drain = 500ms;
  t.watch_interval = 10ms;
  t.first_restart_delay = 20ms;
  t.max_restart_delay = 60ms;
  t.speculative_restart_delay = 5ms;
  t.speculative_crash_window = 60s;
  t.restart_ready_timeout = 10s;
  t.repeated_crash_pause = 50ms;
  return t;
}

// The initializer of record_ already uses dir_, so dir_ must stay declared before it in the class.
// Destruction runs the other way round: record_ goes before the folder it points into.
EngineSetup::EngineSetup() : record_("STAND_IN_RECORD", (dir_ / "launches.jsonl").string()) {
  fs::create_directories(dir_ / "models");
  ServerConfigSources sources{.config = config::DefaultConfig(),
                              .computed = system::CalculateSmartParams(system::HardwareInfo{.CPUCores = 4},
                                                                       dir_ / "models/none.gguf"),
                              .app_dir = dir_.path(),
                              .server_path = STAND_IN_ENGINE_PATH};
  sources.config.port = quenlo::testing::free_loopback_port();
  config = BuildServerConfig(sources);
}

void EngineSetup::UseScript(const std::string& script_body) {
  const fs::path script = dir_ / "runtime/llama-server";
  // The supervisor asks the engine for its version before each start; the body is the start.
  quenlo::testing::write_file(script, "#!/bin/sh\nENGINE='" + std::string(STAND_IN_ENGINE_PATH) + "'\n" +
                                          "[ \"$1\" = --version ] && exec \"$ENGINE\" --version\n" + script_body +
                                          "\n");
  // Without execute permission the script could not be started as a program.
  fs::permissions(script, fs::perms::owner_all);
  config.ServerPath = script.string();
}

ServerOptions EngineSetup::Options() const {
  return ServerOptions{.timing = FastTiming(), .engine_record = dir_ / "data/engine.json", .echo_output = false};
}

std::vector<nlohmann::json> EngineSetup::LaunchRecords() const {
  return quenlo::testing::read_launch_records(dir_ / "launches.jsonl");
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // The deadline is looked at after the condition has failed, so even a limit of zero evaluates
    // the condition once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool ProcessAlive(int pid) { return ReadProcInfo("/proc", pid).has_value(); }

}  // namespace quenlo::engine::testing
