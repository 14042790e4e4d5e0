// A stand-in for nvidia-smi: installed or not, with canned output or a failure, and a record of
// the arguments it was run with.
#pragma once

#include <string>
#include <vector>

#include "system/gpu_tool.h"

namespace quenlo::system {

class FakeGpuTool : public GpuTool {
 public:
  explicit FakeGpuTool(Result<std::string> output, bool installed = true)
      : output_(std::move(output)), installed_(installed) {}

  bool present() const override { return installed_; }
  Result<std::string> run(const std::vector<std::string>& args) const override {
    calls.push_back(args);
    return output_;
  }

  mutable std::vector<std::vector<std::string>> calls;

 private:
  Result<std::string> output_;
  bool installed_;
};

}  // namespace quenlo::system
