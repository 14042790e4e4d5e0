// GPU memory probing through nvidia-smi, the model memory estimate and byte formatting.
#include "system/gpu_memory.h"

#include <fmt/format.h>

namespace quenlo::system {

namespace {
constexpr std::uint64_t kMiB = 1024ull * 1024;
constexpr std::uint64_t kGiB = kMiB * 1024;
}  // namespace

std::string FormatBytes(std::uint64_t bytes) {
  if (bytes >= kGiB) return fmt::format("{:.1f} GB", static_cast<double>(bytes) / kGiB);
  if (bytes < kMiB) return fmt::format("{} B", bytes);
  return fmt::format("{:.0f} MB", static_cast<double>(bytes) / kMiB);
}

}  // namespace quenlo::system
