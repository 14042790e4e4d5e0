/*
 * Reads the process-wide faults from environment variables and, if asked to, ends the process
 * after a delay. Unset variables leave the defaults in place. The exit runs on a detached thread,
 * so the caller carries on until the process stops.
 */
#include "process_faults.h"

#include "engine_log.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace stand_in {
namespace {

std::string text_env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// An empty variable counts as unset. Text that can't be read as a number is logged and also gives
// no value, so a typing error falls back to the default.
std::optional<double> number_env(const char* name) {
  std::string value = text_env(name);
  if (value.empty()) return std::nullopt;
  try {
    return std::stod(value);
  } catch (const std::exception&) {
    log_line("stand-in: ignoring {}={}: not a number", name, value);
    return std::nullopt;
  }
}

}  // namespace

ProcessFaults read_process_faults() {
  ProcessFaults faults;
  faults.exit_after_seconds = number_env("STAND_IN_EXIT_AFTER_SECONDS");
  faults.exit_status = static_cast<int>(number_env("STAND_IN_EXIT_STATUS").value_or(1));
  faults.exit_message = text_env("STAND_IN_EXIT_MESSAGE");
  faults.exit_only_with_flag = text_env("STAND_IN_EXIT_ONLY_WITH_FLAG");
  faults.health_never_ready = text_env("STAND_IN_HEALTH_NEVER_READY") == "1";
  faults.health_ready_after_seconds = number_env("STAND_IN_HEALTH_READY_AFTER_SECONDS").value_or(0);
  faults.load_seconds = number_env("STAND_IN_LOAD_SECONDS").value_or(faults.load_seconds);
  faults.piece_delay_ms = static_cast<int>(number_env("STAND_IN_PIECE_MS").value_or(faults.piece_delay_ms));
  faults.faults_file = text_env("STAND_IN_FAULTS");
  return faults;
}

void arm_exit_timer(const ProcessFaults& faults, const std::vector<std::string>& argv) {
  if (!faults.exit_after_seconds) return;
  // With no flag named, the timer applies to every command line. Otherwise an argument must equal
  // it in full; "--flag=value" does not match "--flag".
  if (!faults.exit_only_with_flag.empty() &&
      std::ranges::find(argv, faults.exit_only_with_flag) == argv.end()) {
    return;
  }
  // The faults are copied into the thread, which outlives this call and perhaps the caller's
  // object.
  std::thread([faults] {
    std::this_thread::sleep_for(std::chrono::duration<double>(*faults.exit_after_seconds));
    log_line("{}", faults.exit_message.empty()
                       ? fmt::format("stand-in: simulated engine exit with status {}", faults.exit_status)
                       : faults.exit_message);
    // _exit: a crash runs no clean-up and answers no pending request.
    _exit(faults.exit_status);
  }).detach();
}

}  // namespace stand_in
