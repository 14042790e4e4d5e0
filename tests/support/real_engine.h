// Where the real llama-server and its tiny models are on this machine. Suites that run the real
// engine skip with a message naming what is missing, so a machine without it still passes.
//
// QUENLO_REAL_ENGINE names the llama-server executable and QUENLO_TINY_MODELS the folder of
// TinyChat-A/B/C and TinyRerank; without them the engine folder beside the project is used.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quenlo::testing {

#ifndef QUENLO_ENGINE_FOLDER
#define QUENLO_ENGINE_FOLDER ""
#endif

inline std::filesystem::path environment_path(const char* name, const std::filesystem::path& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::filesystem::path(value) : fallback;
}

inline std::filesystem::path real_engine_path() {
  return environment_path("QUENLO_REAL_ENGINE", std::filesystem::path(QUENLO_ENGINE_FOLDER) / "bin" / "llama-server");
}

inline std::filesystem::path tiny_models_folder() {
  return environment_path("QUENLO_TINY_MODELS", std::filesystem::path(QUENLO_ENGINE_FOLDER) / "models");
}

// Empty when the real engine and its models can be used here, else what is missing.
inline std::string real_engine_missing() {
  const auto engine = real_engine_path();
  if (::access(engine.c_str(), X_OK) != 0) {
    return "no real llama-server at " + engine.string() + " (set QUENLO_REAL_ENGINE to run these tests)";
  }
  const auto models = tiny_models_folder();
  for (const char* name : {"TinyChat-A-F32.gguf", "TinyChat-B-F32.gguf", "TinyChat-C-F16.gguf", "TinyRerank-F16.gguf"}) {
    if (!std::filesystem::is_regular_file(models / name)) {
      return "no " + (models / name).string() + " (set QUENLO_TINY_MODELS to run these tests)";
    }
  }
  return {};
}

}  // namespace quenlo::testing

// Skips the current test, saying why, when the real engine cannot run here.
#define QUENLO_REQUIRE_REAL_ENGINE()                                                        \
  do {                                                                                      \
    if (const std::string missing = ::quenlo::testing::real_engine_missing(); !missing.empty()) \
      GTEST_SKIP() << "real engine suite skipped: " << missing;                            \
  } while (false)
