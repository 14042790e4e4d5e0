// Detecting the logical processors and the first NVIDIA GPU; the memory layers can go to.
#include "system/hardware.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <thread>

#include "common/log.h"
#include "system/text_lines.h"

namespace quenlo::system {

namespace {

// The first GPU's memory and name from a "memory.total,name" query; nothing when the output
// does not hold both.
std::optional<HardwareInfo> parseGpuLine(std::string_view output) {
  auto lines = trimmedLines(output);
  if (lines.empty()) return std::nullopt;
  // Only the first comma separates the fields, so a name that itself contains commas stays whole.
  auto comma = lines.front().find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto memory = trimSpace(lines.front().substr(0, comma));
  HardwareInfo gpu;
  auto [end, ec] = std::from_chars(memory.data(), memory.data() + memory.size(), gpu.GPUVRAMMB);
  // The number must fill the whole field: "24564" passes, while "24564 MiB" stops at the space and
  // is rejected. A negative number still parses; OffloadMemoryMB counts it as 0.
  if (ec != std::errc() || end != memory.data() + memory.size() || memory.empty()) {
    log::error("[system] parse VRAM value failed",
               {{"value", std::string(memory)}, log::err(Error("invalid number"))});
    return std::nullopt;
  }
  gpu.GPUName = trimSpace(lines.front().substr(comma + 1));
  gpu.HasGPU = true;
  return gpu;
}

std::optional<HardwareInfo> detectGpu(const GpuTool& tool) {
  if (!tool.present()) return std::nullopt;
  // The field order and `nounits` must match parseGpuLine, which expects a bare number before the
  // comma.
  auto output = tool.run({"--query-gpu=memory.total,name", "--format=csv,noheader,nounits"});
  if (!output) {
    log::error("[system] nvidia-smi query failed", {log::err(output.error())});
    return std::nullopt;
  }
  return parseGpuLine(*output);
}

}  // namespace

int LogicalProcessorCount() {
  // The affinity mask counts only the processors this process may use, for example 4 under
  // `taskset -c 0-3`. The call fails when the kernel's mask is larger than `cpu_set_t`, hence the
  // fallback, which may itself report 0.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return CPU_COUNT(&set);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::int64_t OffloadMemoryMB(const HardwareInfo& hardware) {
  // Each part is clamped separately, so a negative value on one side cannot reduce the other: -1
  // and 8000 give 8000.
  return (hardware.HasGPU ? std::max<std::int64_t>(hardware.GPUVRAMMB, 0) : 0) + std::max<std::int64_t>(hardware.RPCWorkerMB, 0);
}

HardwareInfo DetectHardware(int logicalProcessors, const GpuTool& tool) {
  // Without a GPU the defaults remain, and the processor count and RAM are still filled in below.
  // RPCWorkerMB stays 0 here.
  HardwareInfo info = detectGpu(tool).value_or(HardwareInfo{});
  info.CPUCores = logicalProcessors;
  info.RAMMB = PhysicalMemoryMB();
  if (info.HasGPU) {
    log::info("[system] hardware detected",
              {{"cpu_cores", info.CPUCores}, {"gpu", info.GPUName}, {"vram_mb", info.GPUVRAMMB}});
  } else {
    log::info("[system] hardware: no NVIDIA GPU detected", {{"cpu_cores", info.CPUCores}});
  }
  return info;
}

std::int64_t PhysicalMemoryMB() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  // Widening before multiplying avoids overflow where `long` has 32 bits. 4194304 pages of 4096
  // bytes give 16384 MiB.
  return static_cast<std::int64_t>(pages) * pageSize / (1024 * 1024);
}

HardwareInfo DetectHardware() { return DetectHardware(LogicalProcessorCount(), SystemGpuTool()); }

}  // namespace quenlo::system
