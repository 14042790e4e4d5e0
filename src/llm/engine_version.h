// What an engine build says about itself: `llama-server --version`, asked before every start so
// the log and the console name the build that runs, and `--help`, which tells whether the build
// has router mode. The engine is a user-supplied binary: it runs under a time-out and its whole
// group is killed when it hangs.
#pragma once

#include <chrono>

#include "common/error.h"
#include "llm/process_launch.h"

namespace quenlo::llm {

inline constexpr std::chrono::milliseconds kVersionTimeout{5000};

// The output's non-empty lines joined with "; ", e.g. "version: 0 (unknown); built with GNU 12.2.0
// for Linux x86_64". `command` is the engine's launch command; its arguments are replaced.
Result<std::string> EngineVersion(LaunchCommand command, std::chrono::milliseconds timeout = kVersionTimeout);

// Whether the build's help lists the router's preset flag: older builds and other programs
// named llama-server cannot serve several models.
Result<bool> EngineOffersRouter(LaunchCommand command, std::chrono::milliseconds timeout = kVersionTimeout);

}  // namespace quenlo::llm
