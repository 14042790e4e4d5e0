// GPU memory questions asked before a model is loaded: how big the GPU is, how much a model will
// need, and byte counts for messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/error.h"
#include "system/gpu_tool.h"

namespace quenlo::system {

// Total memory of the first GPU in bytes. Fails with "nvidia-smi not available: …" when the
// tool cannot be run, "no GPU found" when it lists none, "parse VRAM value \"…\": …".
Result<std::uint64_t> GetGPUVRAMBytes(const GpuTool& tool = SystemGpuTool());

// The memory a model will take: 1.15 × the model file, plus 1.1 × the projector file when
// `mmprojPath` names an existing file, plus 512 MiB of working space. A model file that cannot
// be examined counts as 0 bytes.
std::uint64_t EstimateModelVRAM(const std::filesystem::path& modelPath,
                                const std::filesystem::path& mmprojPath = {});

// "9.1 GB" from 1 GiB up, "512 MB" from 1 MiB up, "1048575 B" below.
std::string FormatBytes(std::uint64_t bytes);

}  // namespace quenlo::system
