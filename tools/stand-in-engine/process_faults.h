// Faults of the whole engine process, chosen by environment variables (see README.md):
// exiting by itself after a while, a /health that is slow to turn ready or never does, and the
// pace of everything that takes time (model loads, streamed pieces).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace stand_in {

struct ProcessFaults {
  std::optional<double> exit_after_seconds;  // STAND_IN_EXIT_AFTER_SECONDS
  int exit_status = 1;                       // STAND_IN_EXIT_STATUS
  std::string exit_message;                  // STAND_IN_EXIT_MESSAGE: last stderr line
  std::string exit_only_with_flag;           // STAND_IN_EXIT_ONLY_WITH_FLAG, e.g. --spec-type
  bool health_never_ready = false;           // STAND_IN_HEALTH_NEVER_READY=1
  double health_ready_after_seconds = 0;     // STAND_IN_HEALTH_READY_AFTER_SECONDS
  double load_seconds = 0.3;                 // STAND_IN_LOAD_SECONDS: default model load time
  int piece_delay_ms = 5;                    // STAND_IN_PIECE_MS: pause between streamed pieces
  std::string faults_file;                   // STAND_IN_FAULTS: per-model faults (INI)
};

ProcessFaults read_process_faults();

// Starts the timer of STAND_IN_EXIT_AFTER_SECONDS when it applies to this command line.
void arm_exit_timer(const ProcessFaults& faults, const std::vector<std::string>& argv);

}  // namespace stand_in
