// What an engine build says about itself: `llama-server --version`, asked before every start so
// the log and the console name the build that runs, `--help`, which tells whether the build
// has router mode, and `--list-devices`, the devices it would load models on (with `--rpc`, the
// workers' devices and their memory). The engine is a user-supplied binary: it runs under a
// time-out and its whole group is killed when it hangs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/process_launch.h"

namespace quenlo::engine {

inline constexpr std::chrono::milliseconds kVersionTimeout{5000};

// The command that runs the build at `executable` with the engine's environment and folder; the
// questions below replace its arguments.
LaunchCommand EngineCommand(const std::filesystem::path& executable);

// The output's non-empty lines joined with "; ", e.g. "version: 0 (unknown); built with GNU 12.2.0
// for Linux x86_64". `command` is the engine's launch command; its arguments are replaced.
Result<std::string> EngineVersion(LaunchCommand command, std::chrono::milliseconds timeout = kVersionTimeout);

// Whether the build's help lists the router's preset flag: older builds and other programs
// named llama-server cannot serve several models.
Result<bool> EngineOffersRouter(LaunchCommand command, std::chrono::milliseconds timeout = kVersionTimeout);

// One device as `--list-devices` prints it: "  RPC0: 127.0.0.1:50052 (24104 MiB, 24000 MiB free)".
struct EngineDevice {
  std::string name;         // "CUDA0", "RPC0", …
  std::string description;  // the GPU's name, or the worker's address
  std::int64_t totalMiB = 0;
  std::int64_t freeMiB = 0;

  bool operator==(const EngineDevice&) const = default;
  // A device an RPC worker serves.
  bool onWorker() const { return name.starts_with("RPC"); }
};

// The device lines of `--list-devices` output; other lines are passed over.
std::vector<EngineDevice> ParseDeviceList(std::string_view output);

// The devices the build sees with these RPC workers added: it connects to each worker, which
// reports its device and memory.
Result<std::vector<EngineDevice>> ListEngineDevices(LaunchCommand command, const std::vector<std::string>& workers,
                                                    std::chrono::milliseconds timeout = kVersionTimeout);

}  // namespace quenlo::engine
