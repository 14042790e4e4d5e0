// The engine Quenlo builds itself when the machine has none: llama.cpp's llama-server and
// ggml-rpc-server, from a pinned release, into the application folder's runtime/. This is the
// deciding part (whether to build, with which backend) and the record the build leaves beside
// the engine (runtime/engine-build.json), which the first-run guide reads; the build itself is
// scripts/engine.sh.
//
// The record: {"tag", "backend", "source", "state": "building" | "built" | "failed", "log"}. An
// engine in runtime/ without a record was put there by hand and is never replaced.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quenlo::engine {

inline constexpr std::string_view kPinnedLlamaCppTag = "b10472";
inline constexpr std::string_view kEngineBuildRecord = "engine-build.json";

struct EngineBuildRecord {
  std::string tag;
  std::string backend;  // "cpu", "vulkan" or "cuda"
  std::string source;   // the folder, archive or repository it was built from
  std::string state;    // "building", "built" or "failed"
  std::string log;      // the build's log file

  bool operator==(const EngineBuildRecord&) const = default;
};

// The record in `runtimeDir`; none when there is none or it cannot be read.
std::optional<EngineBuildRecord> ReadEngineBuildRecord(const std::filesystem::path& runtimeDir);
Status WriteEngineBuildRecord(const std::filesystem::path& runtimeDir, const EngineBuildRecord& record);

// What the machine offers a build: CUDA when `nvcc` is on the PATH and an NVIDIA driver is
// loaded (a toolkit without a card builds an engine that cannot use it), Vulkan when `glslc` is
// on the PATH and the Vulkan headers are installed, else the CPU. `override`
// (LLAMA_CPP_BACKEND) wins when it names one of the three.
struct BackendProbe {
  std::string pathVariable;             // ':'-separated
  std::filesystem::path vulkanHeader;   // normally /usr/include/vulkan/vulkan.h
  std::filesystem::path nvidiaDevice;   // normally /dev/nvidiactl
  std::string override;
};
Result<std::string> ChooseBackend(const BackendProbe& probe);

struct EngineBuildInputs {
  std::optional<std::filesystem::path> foundEngine;  // the engine the program would run, if any
  std::filesystem::path runtimeDir;                   // the application folder's runtime/
  EngineBuildRecord wanted;                           // tag, backend and source of a build now
};

enum class EngineBuildAction {
  none,   // an engine is there to use: found elsewhere, built already, or put in runtime/ by hand
  build,  // build into runtime/
};

struct EngineBuildPlan {
  EngineBuildAction action = EngineBuildAction::none;
  std::string reason;  // one line for the user
};

// Nothing is built while an engine runs (found by the program's own search); a built engine is
// built again only when the tag, backend or source changed; an engine in runtime/ without a
// record is never touched.
EngineBuildPlan PlanEngineBuild(const EngineBuildInputs& inputs);

}  // namespace quenlo::engine
