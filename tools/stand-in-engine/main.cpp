// stand-in-engine: a small HTTP server that answers like llama.cpp's llama-server in router mode,
// for tests of the program that supervises the engine. See README.md for its knobs.
#include "engine_log.h"
#include "flag_table.h"
#include "engine_options.h"
#include "http_server.h"
#include "launch_record.h"
#include "model_catalogue.h"
#include "model_router.h"
#include "process_faults.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace {

// Stop signals are taken by one thread (see http_server.cpp); block them before any other starts.
void block_stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

int run(const std::vector<std::string>& args) {
  using stand_in::log_line;
  // As the real engine: the build on standard error, nothing started and nothing recorded.
  if (args.size() == 2 && args[1] == "--version") {
    log_line("version: 10470 (stand-in)");
    log_line("built with the stand-in engine for tests");
    return 0;
  }
  if (args.size() == 2 && args[1] == "--help") {
    for (const std::string& line : stand_in::help_lines()) log_line("{}", line);
    return 0;
  }
  if (const char* record = std::getenv("STAND_IN_RECORD"); record != nullptr && *record != '\0') {
    stand_in::append_launch_record(record, args, environ);
  }
  const auto faults = stand_in::read_process_faults();
  auto options = stand_in::parse_engine_options(args, std::getenv("LLAMA_API_KEY"));
  if (!options) {
    log_line("{}", options.error());
    return 1;
  }
  if (!options->slot_save_path.empty() && !std::filesystem::is_directory(options->slot_save_path)) {
    log_line("main: slot save path '{}' is not a directory", options->slot_save_path);
    return 1;
  }
  log_line("build: b10470-stand-in (stand-in engine for tests)");
  auto catalogue = stand_in::build_catalogue(*options);
  if (!catalogue) {
    log_line("srv   load_models: failed to load models: {}", catalogue.error());
    return 1;
  }
  log_line("main: router mode, {} models, models-max {}, autoload {}", catalogue->size(), options->models_max,
           options->models_autoload ? "on" : "off");
  stand_in::arm_exit_timer(faults, args);
  stand_in::ModelRouter router(std::move(*options), faults, std::move(*catalogue));
  return stand_in::serve_http(router);
}

}  // namespace

int main(int argc, char** argv) {
  block_stop_signals();
  const int status = run(std::vector<std::string>(argv, argv + argc));
  // Leave at once: a stalled stream may still hold a worker thread that nobody will join.
  std::fflush(nullptr);
  _exit(status);
}
