/*
 * Searches engine output for known phrases and turns the matches into text for the user. It works
 * on the passed text alone and keeps no state. Matching is done on a lower-cased copy, while the
 * quoted lines keep their original spelling.
 */
#include "app/engine_output_hints.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.h"
#include "system/text_lines.h"

namespace quenlo::app {
namespace {

constexpr size_t kHintLines = 3;

// Compares exactly, so needles must be lower case to match the lowered text callers pass.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles, [&](std::string_view needle) { return text.find(needle) != std::string::npos; });
}

}  // namespace

std::string EngineErrorHint(std::string_view output) {
  std::vector<std::string_view> kept;
  for (auto line : system::trimmedLines(output)) {
    if (containsAny(utf8::to_lower(line),
                    {"error", "failed", "oom", "cuda", "vram", "out of memory", "cannot", "invalid", "unsupported"})) {
      kept.push_back(system::trimSpace(line));
    }
  }
  // Drops from the front, keeping the latest lines: with five matches the first two go.
  if (kept.size() > kHintLines) kept.erase(kept.begin(), kept.end() - kHintLines);
  std::string hint;
  // The parentheses append the separator before the line, so "a" and "b" give "a\nb" with no
  // leading break.
  for (auto line : kept) (hint += hint.empty() ? "" : "\n") += line;
  return hint;
}

// GPU phrases are tested first, so output containing both "vram" and "std::bad_alloc" is explained
// as GPU memory running out.
std::string OutOfMemoryText(std::string_view output) {
  const std::string lowered = utf8::to_lower(output);
  if (containsAny(lowered, {"cuda error", "cuda_error_out_of_memory", "out of memory", "failed to allocate cuda",
                            "failed to allocate gpu", "gpu memory", "vram", "not enough gpu memory"})) {
    return fmt::format("显存不足：模型加载需要的显存超过了 GPU 可用显存。\n详细信息: {}", EngineErrorHint(output));
  }
  if (containsAny(lowered, {"bad allocation", "cannot allocate memory", "mmap failed", "std::bad_alloc",
                            "memory allocation failed"})) {
    return fmt::format("内存不足：系统内存不足以加载模型，可能是物理内存不足或交换空间不够。\n详细信息: {}",
                       EngineErrorHint(output));
  }
  return {};
}

std::string WithHint(std::string text, const std::string& hint) {
  return hint.empty() ? text : fmt::format("{}\n\n详细信息: {}", text, hint);
}

}  // namespace quenlo::app
