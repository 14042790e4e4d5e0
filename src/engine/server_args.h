// The engine's command line and environment, built from the launch record. The order of the
// arguments is fixed and each appears only under its condition, so the same record always gives
// the same command line (and tests can compare it argument by argument).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "engine/server_config.h"

namespace quenlo::engine {

// The environment variable the engine reads its access key from in place of --api-key.
inline constexpr const char* kEngineKeyVariable = "LLAMA_API_KEY";

// The seven speculative-decoding arguments that the fallback leaves out.
inline constexpr const char* kSpeculativeFlags[] = {
    "--spec-type",        "--spec-draft-n-max", "--spec-draft-n-min", "--spec-draft-type-k",
    "--spec-draft-type-v", "--spec-draft-ngl",   "--spec-draft-device"};

// The arguments after the executable. With `speculative_fallback` the seven arguments above are
// left out; the type-specific ones stay. The access key is never among them.
std::vector<std::string> BuildServerArgs(const ServerConfig& config, bool speculative_fallback);

// `base` ("NAME=value" entries) with the engine's folder first on PATH (the one PATH entry,
// whatever letter case the others had) and on LD_LIBRARY_PATH, and LLAMA_API_KEY set to the
// access key in force, or removed when there is none (an inherited one would lock the
// application out of its own engine).
std::vector<std::string> BuildServerEnvironment(const ServerConfig& config,
                                                const std::vector<std::string>& base);

// This process's environment, as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

// The folder the engine runs in: the executable's own.
std::filesystem::path ServerWorkingDir(const ServerConfig& config);

}  // namespace quenlo::engine
