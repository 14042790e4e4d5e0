// `quenlo --engine-plan [--source S]`: what scripts/engine.sh is to do for this application
// folder, decided as the program would look for its engine. Prints `key=value` lines (action,
// backend, tag, reason) and returns the exit status (2 for a LLAMA_CPP_BACKEND it cannot use).
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

namespace quenlo::app {

int PrintEnginePlan(const std::filesystem::path& appDir, const std::string& source, std::ostream& out);

}  // namespace quenlo::app
