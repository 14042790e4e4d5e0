// How a model fits a machine (GPU and RPC workers first, then the computer's memory) and which
// recommended chat model is marked as the one to take.
#include "hub/machine_fit.h"

#include <gtest/gtest.h>

namespace quenlo::hub {
namespace {

using system::HardwareInfo;

const HardwareInfo kLaptop{.CPUCores = 8, .RAMMB = 16384};                                     // no GPU
const HardwareInfo kGamingPC{.CPUCores = 16, .GPUVRAMMB = 12288, .HasGPU = true, .RAMMB = 32768};
// HasGPU is not set here, so a Fit::gpu result for this machine can come only from the workers'
// 24576 MB.
const HardwareInfo kWorkers{.CPUCores = 8, .RPCWorkerMB = 24576, .RAMMB = 8192};              // RPC workers alone
const HardwareInfo kTiny{.CPUCores = 2, .RAMMB = 2048};

// The gaming PC shows both steps: 9000 MB fit in its 12288 MB of video memory, while 30000 do not
// but stay below 12288 + 32768 = 45056, so the answer is memory. The laptop has only its 16384 MB,
// and 20000 are too large.
TEST(MachineFit, TheGPUAndWorkersTakeTheModelFirstThenMemory) {
  const struct {
    const char* label;
    HardwareInfo hardware;
    int64_t neededMB;
    Fit fit;
  } cases[] = {
      {"small on a laptop", kLaptop, 3000, Fit::memory},
      {"too large for a laptop", kLaptop, 20000, Fit::tooLarge},
      {"fits the GPU", kGamingPC, 9000, Fit::gpu},
      {"GPU and memory together", kGamingPC, 30000, Fit::memory},
      {"the workers' memory counts as the GPU's", kWorkers, 22000, Fit::gpu},
      {"unknown memory, no GPU", HardwareInfo{.CPUCores = 4}, 1000, Fit::tooLarge},
  };
  for (const auto& c : cases) EXPECT_EQ(FitOf(c.neededMB, c.hardware), c.fit) << c.label;
}

TEST(MachineFit, NeededMemoryCountsTheFileAndTheCacheOrTheListedFigure) {
  EXPECT_EQ(NeededMemoryMB(0, ModelRole::chat, 3072), 3072) << "no size from the hub: the listed figure";
  // Shifting by 20 turns MB into bytes. The need is the file, a tenth of it on top, and 1024 MB
  // for a chat model: 5000 + 500 + 1024 = 6524, above the listed 3072. The embedding model below
  // adds 256 instead of 1024.
  EXPECT_EQ(NeededMemoryMB(int64_t{5000} << 20, ModelRole::chat, 3072), 5000 + 500 + 1024);
  EXPECT_EQ(NeededMemoryMB(int64_t{600} << 20, ModelRole::embedding, 100), 600 + 60 + 256);
  // The computed need is only 100 + 10 + 1024 = 1134, so the listed 9000 wins.
  EXPECT_EQ(NeededMemoryMB(int64_t{100} << 20, ModelRole::chat, 9000), 9000) << "the listed figure when larger";
}

TEST(MachineFit, TheBestFitIsTheLargestOnTheGPUElseTheLargestThatIsFastFromMemory) {
  // The embedding entry must not be picked: its 1000 MB are below the 2048 of kTiny, yet that row
  // expects no recommendation.
  const std::vector<FitCandidate> catalogue = {
      {.role = ModelRole::chat, .available = true, .neededMB = 3000},
      {.role = ModelRole::chat, .available = true, .neededMB = 7000},
      {.role = ModelRole::chat, .available = true, .neededMB = 22000},
      {.role = ModelRole::embedding, .available = true, .neededMB = 1000},
  };
  const struct {
    const char* label;
    HardwareInfo hardware;
    std::vector<FitCandidate> candidates;
    // An index into the candidates, empty when nothing can be recommended. On the 12288 MB GPU the
    // 22000 entry is too large and 7000 beats 3000, hence 1; with 5000 MB of memory only the 3000
    // entry is left, hence 0.
    std::optional<size_t> best;
  } cases[] = {
      {"a 12 GB GPU takes the medium one", kGamingPC, catalogue, 1},
      {"RPC workers take the large one", kWorkers, catalogue, 2},
      {"a laptop runs the medium one from memory", kLaptop, catalogue, 1},
      {"a small machine gets the smallest that runs", HardwareInfo{.CPUCores = 4, .RAMMB = 5000}, catalogue, 0},
      {"nothing runs", kTiny, catalogue, std::nullopt},
      {"an unavailable entry is never recommended", kGamingPC,
       {{.role = ModelRole::chat, .available = true, .neededMB = 3000}, {.role = ModelRole::chat, .available = false, .neededMB = 7000}},
       0},
  };
  for (const auto& c : cases) EXPECT_EQ(BestFit(c.candidates, c.hardware), c.best) << c.label;
}

}  // namespace
}  // namespace quenlo::hub
