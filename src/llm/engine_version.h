// What `llama-server --version` says about the engine build, asked before every start so the log
// and the console name the build that runs. The engine is a user-supplied binary: it runs under a
// time-out and its whole group is killed when it hangs.
#pragma once

#include <chrono>

#include "common/error.h"
#include "llm/process_launch.h"

namespace quenlo::llm {

inline constexpr std::chrono::milliseconds kVersionTimeout{5000};

// The output's non-empty lines joined with "; ", e.g. "version: 0 (unknown); built with GNU 12.2.0
// for Linux x86_64". `command` is the engine's launch command; its arguments are replaced.
Result<std::string> EngineVersion(LaunchCommand command, std::chrono::milliseconds timeout = kVersionTimeout);

}  // namespace quenlo::llm
