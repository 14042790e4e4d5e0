// Whether Quenlo builds its own engine, and with which backend: decided from what the program
// finds, the record a build left in runtime/, and the tools on the PATH.
#include "engine/engine_build.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace quenlo::engine {
namespace {

namespace fs = std::filesystem;
using quenlo::testing::TempDir;
using quenlo::testing::write_file;

// The build the plan is asked for, told apart by tag, backend and source. It names no state. The
// three "another" rows below change one of those fields each, so a rebuild there has a single
// cause.
const EngineBuildRecord kWanted{.tag = "b10472", .backend = "cpu", .source = "/src/llama.cpp.tar.xz"};

// Works on a copy, so kWanted can be passed in and stay as it is.
EngineBuildRecord built(EngineBuildRecord record) {
  record.state = "built";
  return record;
}

TEST(EngineBuildPlan, BuildsOnlyWhenNoEngineIsThereAndNeverReplacesOneByHand) {
  // An engine in runtime/ counts as put there by hand when no record lies beside it, and as
  // Quenlo's own when one does. With the file there and no record the plan is none; with a record
  // for vulkan against a wanted cpu it is build, although an engine was found.
  const struct {
    const char* label;
    bool foundElsewhere;
    bool engineInRuntime;
    std::optional<EngineBuildRecord> record;
    EngineBuildAction action;
  } cases[] = {
      {"nothing anywhere", false, false, std::nullopt, EngineBuildAction::build},
      {"an engine on the PATH", true, false, std::nullopt, EngineBuildAction::none},
      {"an engine put into runtime/ by hand", false, true, std::nullopt, EngineBuildAction::none},
      {"built and up to date", true, true, built(kWanted), EngineBuildAction::none},
      {"built with another backend", true, true, built({.tag = "b10472", .backend = "vulkan", .source = kWanted.source}),
       EngineBuildAction::build},
      {"built from another source", true, true, built({.tag = "b10472", .backend = "cpu", .source = "/other"}),
       EngineBuildAction::build},
      {"built from another release", true, true, built({.tag = "b10000", .backend = "cpu", .source = kWanted.source}),
       EngineBuildAction::build},
      {"the last build failed", false, false, EngineBuildRecord{.tag = "b10472", .backend = "cpu", .state = "failed"},
       EngineBuildAction::build},
      {"the last build was cut off", false, false, EngineBuildRecord{.tag = "b10472", .backend = "cpu", .state = "building"},
       EngineBuildAction::build},
      {"the built engine was removed", false, false, built(kWanted), EngineBuildAction::build},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh folder for each row: a record or engine left by the row before would change the
    // plan.
    TempDir dir;
    const fs::path runtime = dir / "runtime";
    fs::create_directories(runtime);
    // The text is a marker, read back below to show that planning left the file alone.
    if (c.engineInRuntime) write_file(runtime / "llama-server", "by hand");
    if (c.record) {
      ASSERT_TRUE(WriteEngineBuildRecord(runtime, *c.record));
    }
    const auto plan = PlanEngineBuild({.foundEngine = c.foundElsewhere ? std::optional<fs::path>("/usr/bin/llama-server")
                                                                       : std::nullopt,
                                       .runtimeDir = runtime,
                                       .wanted = kWanted});
    EXPECT_EQ(plan.action, c.action) << plan.reason;
    EXPECT_FALSE(plan.reason.empty());
    if (c.engineInRuntime && !c.record) {
      EXPECT_EQ(quenlo::testing::read_file(runtime / "llama-server"), "by hand");
    }
  }
}

TEST(EngineBuildRecord, ComesBackAsWrittenAndADamagedOneIsNone) {
  TempDir dir;
  EXPECT_EQ(ReadEngineBuildRecord(dir.path()), std::nullopt);
  // State and log are set too, so that a field lost in writing or reading would break the
  // comparison.
  const EngineBuildRecord record{.tag = "b10472", .backend = "cuda", .source = "https://example/llama.cpp.git",
                                 .state = "failed", .log = "/app/runtime/engine-build.log"};
  ASSERT_TRUE(WriteEngineBuildRecord(dir.path(), record));
  EXPECT_EQ(ReadEngineBuildRecord(dir.path()), record);
  // Overwrites the good record, so the empty result comes from the content and not from a missing
  // file.
  write_file(dir / std::string(kEngineBuildRecord), "{not json");
  EXPECT_EQ(ReadEngineBuildRecord(dir.path()), std::nullopt);
}

TEST(EngineBackend, FollowsTheToolsOnThePathAndTheOverride) {
  TempDir dir;
  const fs::path cudaBin = dir / "cuda" / "bin";
  const fs::path vulkanBin = dir / "vulkan" / "bin";
  const fs::path plainBin = dir / "plain" / "bin";
  for (const auto& [folder, tool] : {std::pair{cudaBin, "nvcc"}, std::pair{vulkanBin, "glslc"}}) {
    write_file(folder / tool, "#!/bin/sh\n");
    fs::permissions(folder / tool, fs::perms::owner_all);
  }
  // No execute permission is added here. This folder comes first on the PATH of the first row, so
  // the search has to pass over this nvcc and go on to the one in cudaBin.
  write_file(plainBin / "nvcc", "not executable");
  write_file(dir / "vulkan.h", "");
  write_file(dir / "nvidiactl", "");
  const auto path = [](std::initializer_list<fs::path> folders) {
    std::string joined;
    for (const auto& folder : folders) joined += (joined.empty() ? "" : ":") + folder.string();
    return joined;
  };
  const struct {
    const char* label;
    // Filled by position: the PATH, the Vulkan header, the NVIDIA driver's file, the override. The
    // paths point into the test folder, which keeps the machine's own tools and driver out of the
    // result. In the last row probing would find nvcc and a driver, and no glslc, yet the override
    // gives vulkan.
    BackendProbe probe;
    std::string backend;
  } cases[] = {
      {"nvcc and a driver", {path({plainBin, cudaBin}), dir / "vulkan.h", dir / "nvidiactl", ""}, "cuda"},
      {"nvcc without a driver", {path({cudaBin}), dir / "vulkan.h", dir / "none", ""}, "cpu"},
      {"glslc and the headers", {path({vulkanBin}), dir / "vulkan.h", dir / "none", ""}, "vulkan"},
      {"glslc without the headers", {path({vulkanBin}), dir / "none.h", dir / "none", ""}, "cpu"},
      {"a file named nvcc that does not run", {path({plainBin}), dir / "none.h", dir / "nvidiactl", ""}, "cpu"},
      {"the override", {path({cudaBin}), dir / "vulkan.h", dir / "nvidiactl", "vulkan"}, "vulkan"},
  };
  for (const auto& c : cases) {
    auto chosen = ChooseBackend(c.probe);
    ASSERT_TRUE(chosen) << c.label;
    EXPECT_EQ(*chosen, c.backend) << c.label;
  }
  // An unknown name is an error and is not replaced by a probed backend.
  auto refused = ChooseBackend({.override = "metal"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "LLAMA_CPP_BACKEND must be cpu, vulkan or cuda, not \"metal\"");
}

}  // namespace
}  // namespace quenlo::engine
