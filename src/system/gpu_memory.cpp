// GPU memory probing through nvidia-smi, the model memory estimate and byte formatting.
#include "system/gpu_memory.h"

#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "common/quote_text.h"
#include "system/text_lines.h"

namespace quenlo::system {

namespace {

// Asks the tool for total GPU memory and turns its text answer into bytes; separately, predicts a
// model's memory need from file sizes. For the query, the first output line is trimmed, parsed as
// whole MiB and scaled, and a failing step returns an error that says which step it was. The
// estimate has no error path: it starts from a fixed overhead and adds what can be measured.
constexpr std::uint64_t kMiB = 1024ull * 1024;
constexpr std::uint64_t kGiB = kMiB * 1024;
// Working space of the engine beyond the weights.
constexpr std::uint64_t kEngineOverhead = 512 * kMiB;

const std::vector<std::string> kTotalMemoryQuery = {"--query-gpu=memory.total",
                                                   "--format=csv,noheader,nounits"};

Result<std::uint64_t> parseMiB(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit and still reports success, so "24564 MiB" would pass
  // as 24564 without this check of the end position.
  if (ec == std::errc() && end != text.data() + text.size()) ec = std::errc::invalid_argument;
  // Tested before multiplying, because the unsigned product would wrap silently. The largest
  // accepted value is 2^44 - 1 MiB.
  if (ec == std::errc() && value > std::numeric_limits<std::uint64_t>::max() / kMiB) {
    ec = std::errc::result_out_of_range;
  }
  if (ec == std::errc::result_out_of_range) return fail("value out of range");
  if (ec != std::errc()) return fail("invalid syntax");
  return value * kMiB;
}

// Size of a file, or nothing when it cannot be examined.
std::optional<std::uint64_t> fileSize(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

}  // namespace

Result<std::uint64_t> GetGPUVRAMBytes(const GpuTool& tool) {
  auto output = tool.run(kTotalMemoryQuery);
  if (!output) return wrap(output.error(), "nvidia-smi not available");
  auto lines = trimmedLines(*output);
  if (lines.empty()) return fail("no GPU found");
  // Only the outer ends of the whole output are trimmed so far; with several GPUs the first line
  // can still end in blanks or '\r'.
  auto first = trimSpace(lines.front());
  auto bytes = parseMiB(first);
  if (!bytes) return wrap(bytes.error(), fmt::format("parse VRAM value {}", quoteText(first)));
  return bytes;
}

std::uint64_t EstimateModelVRAM(const std::filesystem::path& modelPath,
                                const std::filesystem::path& mmprojPath) {
  std::uint64_t total = kEngineOverhead;
  // A 4 GiB model gives about 4.6 GiB here, so about 5.1 GiB with the overhead.
  if (auto size = fileSize(modelPath)) total += static_cast<std::uint64_t>(*size * 1.15);
  if (!mmprojPath.empty()) {
    if (auto size = fileSize(mmprojPath)) total += static_cast<std::uint64_t>(*size * 1.1);
  }
  return total;
}

std::string FormatBytes(std::uint64_t bytes) {
  // The unit is chosen before rounding, so one byte less than 1 GiB prints as "1024 MB".
  if (bytes >= kGiB) return fmt::format("{:.1f} GB", static_cast<double>(bytes) / kGiB);
  if (bytes < kMiB) return fmt::format("{} B", bytes);
  return fmt::format("{:.0f} MB", static_cast<double>(bytes) / kMiB);
}

}  // namespace quenlo::system
