// Finding the llama-server to run. The configured path comes first and wins whenever it works;
// otherwise the engine is looked for where people already have one: on the PATH (a package or an
// installed build) and in the usual build folder of a llama.cpp checkout under the home folder.
// A candidate counts only when it is an executable file that answers `--version` within the
// time-out and whose help offers router mode.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "engine/engine_version.h"

namespace quenlo::engine {

enum class EngineOrigin {
  setting,  // the configured llama_server_path
  path,     // a folder of the PATH
  build,    // <home>/llama.cpp/build/bin or <home>/<folder>/llama.cpp/build/bin
};

// "setting", "path", "build", as the page reads them.
std::string_view EngineOriginName(EngineOrigin origin);

struct FoundEngine {
  std::filesystem::path path;  // absolute
  std::string version;         // what `--version` says, its lines joined
  EngineOrigin origin = EngineOrigin::setting;

  bool operator==(const FoundEngine&) const = default;
};

// {path, version, origin}.
void to_json(nlohmann::ordered_json& j, const FoundEngine& engine);


struct EngineSearch {
  std::filesystem::path configured;  // llama_server_path, resolved against the application folder
  std::string pathVariable;          // the PATH to search, ':'-separated
  std::filesystem::path home;        // empty: no build folders are searched
  std::chrono::milliseconds timeout = kVersionTimeout;  // for each question asked of a candidate
};

// The search with this process's PATH and HOME.
EngineSearch EngineSearchFromEnvironment(std::filesystem::path configured);

// The version of a working engine at `executable`, or why it cannot serve: missing, not
// executable, no answer, or no router mode.
Result<std::string> CheckEngine(const std::filesystem::path& executable,
                                std::chrono::milliseconds timeout = kVersionTimeout);

struct EngineChoice {
  std::optional<FoundEngine> engine;  // nothing when no candidate works
  std::string configuredProblem;      // why the configured engine was passed over; empty when used
};

// The engine to run: the configured one when it works, else the first working candidate.
EngineChoice ChooseEngine(const EngineSearch& search);

// Every working engine, the configured one first, each file once.
std::vector<FoundEngine> FindEngines(const EngineSearch& search);

}  // namespace quenlo::engine
