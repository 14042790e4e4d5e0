// Hardware detection: the GPU line of nvidia-smi in its good and bad forms, and the log lines
// that tell which way it went.
#include <gtest/gtest.h>

#include <optional>

#include "support/log_capture.h"
#include "system/hardware.h"
#include "fake_gpu_tool.h"

namespace quenlo::system {
namespace {

using testing::LogCapture;

// Only the tool's answer is faked. Memory is asked of the real machine, so the expected value has
// to come from the same function or the comparison would hold on one computer only.
HardwareInfo gpu(std::int64_t mib, std::string name) {
  return {.CPUCores = 12, .GPUVRAMMB = mib, .GPUName = std::move(name), .HasGPU = true, .RAMMB = PhysicalMemoryMB()};
}
// The GPU fields keep their defaults, which is what detection must return whenever the tool gives
// nothing usable.
const HardwareInfo kNoGPU{.CPUCores = 12, .RAMMB = PhysicalMemoryMB()};

TEST(DetectHardwareTest, ReadsTheFirstGPUOrNone) {
  struct Case {
    std::string name;
    FakeGpuTool tool;
    HardwareInfo expected;
    // Without a value the case must log no error at all. A missing comma and empty output are such
    // cases: they mean no GPU, quietly.
    std::optional<std::string> errorLog;
  } cases[] = {
      {"one GPU", FakeGpuTool("12288, NVIDIA GeForce RTX 4070\n"),
       gpu(12288, "NVIDIA GeForce RTX 4070"), std::nullopt},
      {"two GPUs", FakeGpuTool("24576, NVIDIA GeForce RTX 4090\n8192, Tesla T4\n"),
       gpu(24576, "NVIDIA GeForce RTX 4090"), std::nullopt},
      {"spaces and CRLF", FakeGpuTool("\r\n  8192 , Tesla T4 \r\n"), gpu(8192, "Tesla T4"),
       std::nullopt},
      {"comma in the name", FakeGpuTool("6144, GPU, rev 2\n"), gpu(6144, "GPU, rev 2"),
       std::nullopt},
      {"zero memory", FakeGpuTool("0, Odd GPU\n"), gpu(0, "Odd GPU"), std::nullopt},
      {"no tool", FakeGpuTool("12288, never run\n", false), kNoGPU, std::nullopt},
      {"tool fails", FakeGpuTool(fail("exit status 9")), kNoGPU,
       "[system] nvidia-smi query failed"},
      {"no comma", FakeGpuTool("12288\n"), kNoGPU, std::nullopt},
      {"empty output", FakeGpuTool("\n"), kNoGPU, std::nullopt},
      {"memory not a number", FakeGpuTool("[N/A], NVIDIA\n"), kNoGPU,
       "[system] parse VRAM value failed"},
      {"memory with a unit", FakeGpuTool("8192 MiB, NVIDIA\n"), kNoGPU,
       "[system] parse VRAM value failed"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so errors of an earlier one are not counted again.
    LogCapture logs;
    EXPECT_EQ(DetectHardware(12, c.tool), c.expected) << c.name;
    if (c.tool.present()) {
      ASSERT_EQ(c.tool.calls.size(), 1u) << c.name;
      // Memory is asked for before the name, so a name may hold commas: "6144, GPU, rev 2" splits
      // at the first one. With `nounits` the number stands alone, and "8192 MiB" counts as
      // unreadable.
      EXPECT_EQ(c.tool.calls[0], (std::vector<std::string>{"--query-gpu=memory.total,name",
                                                            "--format=csv,noheader,nounits"}));
    }
    int errors = 0;
    for (const auto& entry : logs.entries()) errors += entry.level == log::Level::error;
    EXPECT_EQ(errors, c.errorLog ? 1 : 0) << c.name;
    if (c.errorLog) {
      EXPECT_TRUE(logs.find(*c.errorLog)) << c.name;
    }
  }
}

// Each block has its own capture, so neither search can find the other's line.
TEST(DetectHardwareTest, LogsWhatWasFound) {
  {
    LogCapture logs;
    DetectHardware(8, FakeGpuTool("12288, RTX\n"));
    auto found = logs.find("[system] hardware detected");
    ASSERT_TRUE(found);
    EXPECT_EQ(testing::field(*found, "cpu_cores"), 8);
    EXPECT_EQ(testing::field(*found, "gpu"), "RTX");
    EXPECT_EQ(testing::field(*found, "vram_mb"), 12288);
  }
  {
    LogCapture logs;
    DetectHardware(8, FakeGpuTool("", false));
    auto none = logs.find("[system] hardware: no NVIDIA GPU detected");
    ASSERT_TRUE(none);
    // A machine without a GPU is an ordinary outcome, hence info and not error.
    EXPECT_EQ(none->level, log::Level::info);
    EXPECT_EQ(testing::field(*none, "cpu_cores"), 8);
  }
}

// Runs with the defaults on the real machine, so only the processor count can be checked; the GPU
// differs between computers.
TEST(DetectHardwareTest, CountsThisMachinesProcessors) {
  int count = LogicalProcessorCount();
  EXPECT_GE(count, 1);
  EXPECT_EQ(DetectHardware().CPUCores, count);
}

}  // namespace
}  // namespace quenlo::system
