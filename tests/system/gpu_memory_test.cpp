// GPU memory probing on canned nvidia-smi output, the model estimate and byte formatting.
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "system/gpu_memory.h"
#include "fake_gpu_tool.h"

namespace quenlo::system {
namespace {

using testing::TempDir;

// Feeds fixed results to GetGPUVRAMBytes through FakeGpuTool, which also records the arguments it
// was called with, then checks the memory estimate for model files and the text form of byte
// counts. No GPU is needed, and the model files are empty ones stretched to the wanted size.
TEST(GPUVRAMTest, ReadsTheFirstGPUsTotal) {
  struct Case {
    std::string name;
    Result<std::string> output;
    // The tool reports MiB and the result is bytes: 12288 × 1,048,576 = 12,884,901,888.
    // 17592186044416 is 2^44, which parses well but gives 2^64 bytes, one more than fits.
    Result<std::uint64_t> expected;
  } cases[] = {
      {"one GPU", "12288\n", 12'884'901'888ull},
      {"two GPUs", "24576\n8192\n", 25'769'803'776ull},
      {"spaces and CRLF", "  8192 \r\n", 8'589'934'592ull},
      {"no output", "", fail("no GPU found")},
      {"blank output", " \n\r\n", fail("no GPU found")},
      {"not a number", "[N/A]\n", fail("parse VRAM value \"[N/A]\": invalid syntax")},
      {"negative", "-1\n", fail("parse VRAM value \"-1\": invalid syntax")},
      {"beyond 64 bits", "99999999999999999999\n",
       fail("parse VRAM value \"99999999999999999999\": value out of range")},
      {"bytes beyond 64 bits", "17592186044416\n",
       fail("parse VRAM value \"17592186044416\": value out of range")},
      {"tool fails", fail("exit status 9"), fail("nvidia-smi not available: exit status 9")},
  };
  for (const auto& c : cases) {
    FakeGpuTool tool(c.output);
    EXPECT_EQ(GetGPUVRAMBytes(tool), c.expected) << c.name;
    EXPECT_EQ(tool.calls.at(0), (std::vector<std::string>{"--query-gpu=memory.total",
                                                           "--format=csv,noheader,nounits"}));
  }
}

TEST(EstimateModelVRAMTest, AddsModelProjectorAndWorkingSpace) {
  TempDir dir;
  // Only the file size matters to the estimate, so an empty file is grown instead of writing
  // gigabytes.
  auto sparse = [&](const std::string& name, std::uintmax_t size) {
    auto path = dir / name;
    testing::write_file(path, "");
    std::filesystem::resize_file(path, size);
    return path;
  };
  auto model = sparse("model.gguf", 8'000'000'000);
  auto projector = sparse("mmproj.gguf", 1'000'000'000);
  struct Case {
    std::string name;
    std::filesystem::path model;
    std::filesystem::path projector;
    // Model size × 1.15 plus 512 MiB: 9,200,000,000 + 536,870,912 = 9,736,870,912. A projector
    // adds its size × 1.1. A missing file or a folder counts as 0, but the 512 MiB stay.
    std::uint64_t expected;
  } cases[] = {
      {"model only", model, "", 9'736'870'912},
      {"with projector", model, projector, 9'736'870'912 + 1'100'000'000},
      {"missing projector", model, dir / "absent.gguf", 9'736'870'912},
      {"missing model", dir / "absent.gguf", projector, 536'870'912 + 1'100'000'000},
      {"folder as model", dir.path(), "", 536'870'912},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EstimateModelVRAM(c.model, c.projector), c.expected) << c.name;
  }
  EXPECT_EQ(FormatBytes(EstimateModelVRAM(model)), "9.1 GB");
}

TEST(FormatBytesTest, PicksTheUnitBySize) {
  struct Case {
    std::uint64_t bytes;
    // The unit is chosen before rounding, so one byte below 1 GiB prints as "1024 MB". Below 1 MiB
    // the plain byte count is shown, and only GB has a decimal.
    std::string expected;
  } cases[] = {
      {0, "0 B"},
      {1'048'575, "1048575 B"},
      {1'048'576, "1 MB"},
      {1'572'864 + 1, "2 MB"},
      {536'870'912, "512 MB"},
      {1'073'741'823, "1024 MB"},
      {1'073'741'824, "1.0 GB"},
      {9'736'870'912, "9.1 GB"},
      {~std::uint64_t{0}, "17179869184.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.bytes), c.expected) << c.bytes;
}

}  // namespace
}  // namespace quenlo::system
