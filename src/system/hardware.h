// The machine the engine will run on: logical processors and the first NVIDIA GPU. Detected
// once at start-up; the computed engine parameters are derived from it.
#pragma once

#include <cstdint>
#include <string>

#include "system/gpu_tool.h"

namespace quenlo::system {

struct HardwareInfo {
  int CPUCores = 0;        // logical processors available to this process
  std::int64_t GPUVRAMMB = 0;  // total memory of the first NVIDIA GPU in MiB
  std::string GPUName;
  bool HasGPU = false;

  bool operator==(const HardwareInfo&) const = default;
};

// Logical processors this process may run on (at least 1).
int LogicalProcessorCount();

// Asks `gpu` for the first GPU's memory and name; a missing tool means no GPU (silently), a
// failing tool or unreadable output means no GPU and an error log line.
HardwareInfo DetectHardware(int logicalProcessors, const GpuTool& gpu);

// The real machine.
HardwareInfo DetectHardware();

}  // namespace quenlo::system
