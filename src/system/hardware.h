// The machine the engine will run on: logical processors, the first NVIDIA GPU and the memory of
// the RPC workers the engine offloads to. Detected once at start-up (the workers once the engine
// reports them); the computed engine parameters are derived from it.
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
  // Free memory of the engine's RPC workers in MiB, as the engine reports it; 0 without workers.
  std::int64_t RPCWorkerMB = 0;
  // Physical memory of this computer in MiB; 0 when unknown.
  std::int64_t RAMMB = 0;

  bool operator==(const HardwareInfo&) const = default;
};

// The memory the engine can offload a model's layers and cache to: the GPU's and the workers'.
std::int64_t OffloadMemoryMB(const HardwareInfo& hardware);

// Physical memory in MiB; 0 when the system does not tell.
std::int64_t PhysicalMemoryMB();

// Logical processors this process may run on (at least 1).
int LogicalProcessorCount();

// Asks `gpu` for the first GPU's memory and name; a missing tool means no GPU (silently), a
// failing tool or unreadable output means no GPU and an error log line.
HardwareInfo DetectHardware(int logicalProcessors, const GpuTool& gpu);

// The real machine.
HardwareInfo DetectHardware();

}  // namespace quenlo::system
