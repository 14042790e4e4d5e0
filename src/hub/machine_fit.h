// Whether a model of a given size runs on this machine, counted as the engine's parameters
// count memory: the GPU's and the RPC workers' memory take the layers first, the computer's
// memory what is left. And which recommended chat model fits best.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "hub/recommended_models.h"
#include "system/hardware.h"

namespace quenlo::hub {

enum class Fit {
  gpu,       // the whole model and its cache in GPU and worker memory
  memory,    // runs, with what the GPU cannot hold in the computer's memory
  tooLarge,  // more than this machine has
};

std::string_view fitName(Fit fit);  // "gpu", "memory", "too_large"

// The memory a model needs: its file, the cache and buffers at the default context, or the
// data file's figure when that is larger. `fileBytes` 0: the figure alone.
int64_t NeededMemoryMB(int64_t fileBytes, ModelRole role, int64_t listedMB);

Fit FitOf(int64_t neededMB, const system::HardwareInfo& hardware);

struct FitCandidate {
  ModelRole role = ModelRole::chat;
  bool available = false;
  int64_t neededMB = 0;
};

// The index of the chat model to recommend: the largest that runs on the GPU; without one, the
// largest that runs from memory at a usable speed (half the memory at most), else the smallest
// that runs at all. None when no chat model is available or none runs.
std::optional<size_t> BestFit(const std::vector<FitCandidate>& candidates, const system::HardwareInfo& hardware);

}  // namespace quenlo::hub
