/*
 * Works out an engine build plan from the environment, the configuration and the engine that
 * discovery finds, then writes it to the given stream. The backend is settled first, because the
 * plan is asked for that backend together with the pinned tag and the caller's source.
 */
#include "app/engine_plan.h"

#include <cstdlib>

#include "config/config.h"
#include "engine/engine_build.h"
#include "engine/engine_discovery.h"
#include "host/app_dir.h"

namespace quenlo::app {
namespace {

// An unset variable reads as empty, since std::string must not be built from a null pointer.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

int PrintEnginePlan(const std::filesystem::path& appDir, const std::string& source, std::ostream& out) {
  auto backend = engine::ChooseBackend({.pathVariable = environment("PATH"),
                                        .vulkanHeader = "/usr/include/vulkan/vulkan.h",
                                        .nvidiaDevice = "/dev/nvidiactl",
                                        .override = environment("LLAMA_CPP_BACKEND")});
  // The output is then a single reason line, with no action line.
  if (!backend) {
    out << "reason=" << backend.error().message() << "\n";
    return 2;
  }
  // A configuration that fails to load gives way to the defaults, so a plan is still printed.
  auto loaded = config::Load(appDir / "config.json");
  const auto config = loaded ? loaded->config : config::DefaultConfig();
  const auto configured = host::resolve_path(appDir, config.llama_server_path);
  const auto found = engine::ChooseEngine(engine::EngineSearchFromEnvironment(configured)).engine;
  const auto plan = engine::PlanEngineBuild(
      {.foundEngine = found ? std::optional(found->path) : std::nullopt,
       .runtimeDir = appDir / "runtime",
       .wanted = {.tag = std::string(engine::kPinnedLlamaCppTag), .backend = *backend, .source = source}});
  out << "action=" << (plan.action == engine::EngineBuildAction::build ? "build" : "none") << "\n"
      << "backend=" << *backend << "\n"
      << "tag=" << engine::kPinnedLlamaCppTag << "\n"
      << "reason=" << plan.reason << "\n";
  return 0;
}

}  // namespace quenlo::app
