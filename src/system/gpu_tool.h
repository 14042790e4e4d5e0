// The NVIDIA command-line tool `nvidia-smi`, the one way this application learns about the GPU.
// Behind an interface so tests can hand in canned output, a failing tool or no tool at all.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"

namespace quenlo::system {

class GpuTool {
 public:
  virtual ~GpuTool() = default;
  // False when the tool is not installed; the machine then counts as having no NVIDIA GPU.
  virtual bool present() const = 0;
  // Runs the tool with `args` and gives its whole standard output, or why it could not be run
  // or ended with a failure.
  virtual Result<std::string> run(const std::vector<std::string>& args) const = 0;
};

// The real tool as a child process. With an empty `path` it is looked up on the search path
// (PATH) at every call, so installing a driver while the application runs is noticed.
// A hung driver can keep nvidia-smi waiting for minutes, and start-up and every model switch
// wait on it, so a run that has not finished within `timeout` is killed together with anything
// it started, and fails.
class NvidiaSmi final : public GpuTool {
 public:
  explicit NvidiaSmi(std::filesystem::path path = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(5))
      : path_(std::move(path)), timeout_(timeout) {}
  bool present() const override;
  Result<std::string> run(const std::vector<std::string>& args) const override;

 private:
  std::filesystem::path locate() const;
  std::filesystem::path path_;
  std::chrono::milliseconds timeout_;
};

// The process-wide tool found on the search path.
const GpuTool& SystemGpuTool();

}  // namespace quenlo::system
