/*
 * Decides whether an engine has to be built and with which backend, and reads and writes the JSON
 * record that the first decision rests on. PlanEngineBuild loads the record from the runtime
 * folder and compares it with the wanted build; it starts nothing itself but returns an action
 * with a reason. ChooseBackend works apart from it, from the probe and the files the probe names.
 */
#include "engine/engine_build.h"

#include <unistd.h>

#include <array>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/file_io.h"
#include "common/json_text.h"

namespace quenlo::engine {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 3> kBackends = {"cpu", "vulkan", "cuda"};

// A folder normally passes X_OK too, so a directory bearing the program's name has to be ruled out
// separately. Empty entries are skipped rather than read as the working folder.
bool onPath(std::string_view pathVariable, std::string_view program) {
  std::stringstream folders{std::string(pathVariable)};
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (folder.empty()) continue;
    const fs::path candidate = fs::path(folder) / program;
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return true;
  }
  return false;
}

// A missing key or a value of another type reads as empty, so an incomplete record still loads; an
// empty state then fails the "built" tests in PlanEngineBuild.
std::string text(const Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// State and log are left out: they tell how a build went, not what it was made from.
bool sameBuild(const EngineBuildRecord& a, const EngineBuildRecord& b) {
  return a.tag == b.tag && a.backend == b.backend && a.source == b.source;
}

}  // namespace

std::optional<EngineBuildRecord> ReadEngineBuildRecord(const fs::path& runtimeDir) {
  auto content = readFile(runtimeDir / kEngineBuildRecord);
  if (!content) return std::nullopt;
  // With exceptions off, malformed text parses to a discarded value, which is not an object and so
  // ends as no record.
  const Json object = Json::parse(*content, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  return EngineBuildRecord{.tag = text(object, "tag"),
                           .backend = text(object, "backend"),
                           .source = text(object, "source"),
                           .state = text(object, "state"),
                           .log = text(object, "log")};
}

Status WriteEngineBuildRecord(const fs::path& runtimeDir, const EngineBuildRecord& record) {
  const Json object{{"tag", record.tag},
                    {"backend", record.backend},
                    {"source", record.source},
                    {"state", record.state},
                    {"log", record.log}};
  return replaceFile(runtimeDir / kEngineBuildRecord, json_text::write(object, 2) + "\n", 0644);
}

Result<std::string> ChooseBackend(const BackendProbe& probe) {
  if (!probe.override.empty()) {
    if (std::ranges::find(kBackends, probe.override) == kBackends.end()) {
      return failf("LLAMA_CPP_BACKEND must be cpu, vulkan or cuda, not \"{}\"", probe.override);
    }
    return probe.override;
  }
  std::error_code error;
  // A machine with nvcc but no device file, and with glslc and the header, gets "vulkan".
  if (onPath(probe.pathVariable, "nvcc") && fs::exists(probe.nvidiaDevice, error)) return std::string("cuda");
  if (onPath(probe.pathVariable, "glslc") && fs::exists(probe.vulkanHeader, error)) return std::string("vulkan");
  return std::string("cpu");
}

EngineBuildPlan PlanEngineBuild(const EngineBuildInputs& inputs) {
  std::error_code error;
  const fs::path ownEngine = inputs.runtimeDir / "llama-server";
  const bool engineInRuntime = fs::exists(ownEngine, error);
  const auto record = ReadEngineBuildRecord(inputs.runtimeDir);
  // An unreadable record counts as none here, so an engine beside it is kept as if placed by hand.
  if (!record) {
    if (engineInRuntime) {
      return {EngineBuildAction::none, fmt::format("{} was put there by hand: it is kept as it is", ownEngine.string())};
    }
    if (inputs.foundEngine) return {EngineBuildAction::none, fmt::format("found an engine: {}", inputs.foundEngine->string())};
    return {EngineBuildAction::build, "no llama-server with router mode was found on this machine"};
  }
  if (record->state == "built" && engineInRuntime && sameBuild(*record, inputs.wanted)) {
    return {EngineBuildAction::none, fmt::format("the engine built from llama.cpp {} ({}) is up to date", record->tag, record->backend)};
  }
  if (record->state == "built" && engineInRuntime) {
    return {EngineBuildAction::build, fmt::format("the engine was built from llama.cpp {} ({}) and is wanted from {} ({})",
                                                  record->tag, record->backend, inputs.wanted.tag, inputs.wanted.backend)};
  }
  // Left for a state other than "built", and for a built record whose llama-server is gone.
  return {EngineBuildAction::build, fmt::format("the last build of the engine did not finish ({})", record->state)};
}

}  // namespace quenlo::engine
