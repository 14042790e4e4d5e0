#include "hub/machine_fit.h"

#include <algorithm>

namespace quenlo::hub {
namespace {

// Cache and compute buffers beyond the weights at the default context: a chat model's cache of
// 8k tokens is about a gigabyte at 8B; an embedding model or a reranker keeps next to none.
constexpr int64_t kChatOverheadMB = 1024;
constexpr int64_t kAuxiliaryOverheadMB = 256;
// The share of the computer's memory a model may take: the system and the program keep the rest.
constexpr double kUsableRAMShare = 0.8;
// Without a GPU a model answers at the speed memory is read: past half the memory it crawls.
constexpr double kFastRAMShare = 0.5;

}  // namespace

std::string_view fitName(Fit fit) {
  switch (fit) {
    case Fit::gpu: return "gpu";
    case Fit::memory: return "memory";
    case Fit::tooLarge: return "too_large";
  }
  return "too_large";
}

int64_t NeededMemoryMB(int64_t fileBytes, ModelRole role, int64_t listedMB) {
  if (fileBytes <= 0) return listedMB;
  const int64_t weights = (fileBytes + (1 << 20) - 1) >> 20;
  const int64_t overhead = role == ModelRole::chat ? kChatOverheadMB : kAuxiliaryOverheadMB;
  // Weights are read into memory a little larger than the file (alignment, repacking).
  return std::max(weights + weights / 10 + overhead, listedMB);
}

Fit FitOf(int64_t neededMB, const system::HardwareInfo& hardware) {
  const int64_t offload = system::OffloadMemoryMB(hardware);
  if (offload > 0 && neededMB <= offload) return Fit::gpu;
  const auto usableRAM = static_cast<int64_t>(static_cast<double>(hardware.RAMMB) * kUsableRAMShare);
  if (neededMB <= offload + usableRAM) return Fit::memory;
  return Fit::tooLarge;
}

std::optional<size_t> BestFit(const std::vector<FitCandidate>& candidates, const system::HardwareInfo& hardware) {
  std::optional<size_t> onGPU, fastFromMemory, smallestRunning;
  const auto larger = [&](std::optional<size_t> held, size_t i) {
    return !held || candidates[i].neededMB > candidates[*held].neededMB;
  };
  const auto fastLimit = static_cast<int64_t>(static_cast<double>(hardware.RAMMB) * kFastRAMShare) +
                         system::OffloadMemoryMB(hardware);
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& candidate = candidates[i];
    if (candidate.role != ModelRole::chat || !candidate.available) continue;
    const Fit fit = FitOf(candidate.neededMB, hardware);
    if (fit == Fit::tooLarge) continue;
    if (fit == Fit::gpu && larger(onGPU, i)) onGPU = i;
    if (fit == Fit::memory && candidate.neededMB <= fastLimit && larger(fastFromMemory, i)) fastFromMemory = i;
    if (!smallestRunning || candidate.neededMB < candidates[*smallestRunning].neededMB) smallestRunning = i;
  }
  if (onGPU) return onGPU;
  if (fastFromMemory) return fastFromMemory;
  return smallestRunning;
}

}  // namespace quenlo::hub
