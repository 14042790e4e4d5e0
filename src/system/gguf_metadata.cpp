// The metadata record of a model: typed fields picked out of the raw header, plus the two
// judgements made from it, multi-token prediction and reasoning.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "common/log.h"
#include "system/gguf_header.h"

namespace quenlo::system {

namespace {

// Architectures of reasoning models, matched as parts of the lower-cased architecture.
constexpr std::array<std::string_view, 14> kReasoningArchitectures = {
    "gemma2", "gemma4", "qwen3", "llama4", "phi4", "qwen3moe", "qwen3next", "qwen3vl",
    "qwen3vlmoe", "gemma3n", "mistral3", "mistral4", "deepseek3", "deepseek2"};

// Model families named in file or folder names, for headers that do not say (fine-tunes
// often keep the base architecture).
constexpr std::array<std::string_view, 21> kReasoningPathNames = {
    "qwen3", "qwen3.5", "qwen3.6", "gemma-4", "gemma4", "gemma-3", "gemma3",
    "gemma-2", "llama-4", "llama4", "mistral-small-3", "mistral-small3", "mistral-4", "mistral4",
    "deepseek-r1", "deepseek-v2", "deepseek-v3", "deepseek-v4", "deepseek-r", "phi-4-reasoning",
    "phi4-reasoning"};

// The engine cannot draft with the prediction head of these architectures.
constexpr std::array<std::string_view, 3> kMTPIncompatible = {"gemma4", "gemma-4", "gemma_4"};

constexpr std::array<std::string_view, 3> kMTPKeys = {"nextn_predict_layers", "n_mtp",
                                                      "mtp_count"};

std::string asciiLower(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

template <std::size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& parts) {
  return std::ranges::any_of(parts, [text](auto part) { return text.find(part) != text.npos; });
}

// An integer value of any width; none for other types and for unsigned values beyond int64.
std::optional<std::int64_t> integerValue(const GGUFValue& value) {
  return std::visit(
      []<typename T>(const T& v) -> std::optional<std::int64_t> {
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          if (std::cmp_greater(v, std::numeric_limits<std::int64_t>::max())) return std::nullopt;
          return static_cast<std::int64_t>(v);
        } else {
          return std::nullopt;
        }
      },
      value);
}

// An integer or a float cut to a whole number; none when it does not fit an int64.
std::optional<std::int64_t> countValue(const GGUFValue& value) {
  if (auto integer = integerValue(value)) return integer;
  auto real = std::visit(
      []<typename T>(const T& v) -> std::optional<double> {
        if constexpr (std::is_floating_point_v<T>) return static_cast<double>(v);
        return std::nullopt;
      },
      value);
  // 2^63 is the first double beyond int64; NaN fails both comparisons.
  if (!real || !(*real > -0x1p63 && *real < 0x1p63)) return std::nullopt;
  return static_cast<std::int64_t>(*real);
}

void takeString(const GGUFKeyValues& pairs, std::string_view key, std::string& field) {
  auto it = pairs.find(std::string(key));
  if (it == pairs.end()) return;
  if (auto* text = std::get_if<std::string>(&it->second)) field = *text;
}

// Applies one architecture key ("block_count", …) to the record; values that are not
// integers, or do not fit the field, leave it alone.
void takeArchitectureKey(std::string_view name, const GGUFValue& value, GGUFMetadata& meta) {
  auto integer = integerValue(value);
  if (!integer) return;
  if (std::ranges::find(kMTPKeys, name) != kMTPKeys.end()) {
    if (*integer > 0) meta.HasMTP = true;
    return;
  }
  if (!std::in_range<int>(*integer)) return;
  int number = static_cast<int>(*integer);
  if (name == "block_count") meta.BlockCount = number;
  else if (name == "embedding_length") meta.EmbeddingLength = number;
  else if (name == "context_length") meta.ContextLength = number;
  else if (name == "expert_count") meta.ExpertCount = number;
  else if (name == "expert_used_count") meta.ExpertUsed = number;
  else if (name == "attention.head_count_kv") meta.KVHeadCount = number;
  else if (name == "attention.key_length") meta.HeadDimKV = number;
}

bool isReasoningModel(const std::string& architecture, const std::filesystem::path& path) {
  return containsAny(asciiLower(architecture), kReasoningArchitectures) ||
         containsAny(asciiLower(path.string()), kReasoningPathNames);
}

void checkMTPCompatibility(GGUFMetadata& meta) {
  log::debug("[gguf] MTP detection result",
             {{"architecture", meta.Architecture}, {"has_mtp", meta.HasMTP}});
  if (meta.HasMTP && containsAny(asciiLower(meta.Architecture), kMTPIncompatible)) {
    meta.HasMTP = false;
    log::warn("[gguf] MTP detected but architecture incompatible with llama-server "
              "spec-decoding, disabling HasMTP",
              {{"architecture", meta.Architecture}});
  }
}

}  // namespace

Result<GGUFMetadata> ParseGGUFMetadata(const std::filesystem::path& path) {
  auto header = readGGUFHeader(path);
  if (!header) return fail(header.error());
  const GGUFKeyValues& pairs = header->pairs;

  GGUFMetadata meta;
  takeString(pairs, "general.architecture", meta.Architecture);
  takeString(pairs, "general.size_label", meta.SizeLabel);
  takeString(pairs, "tokenizer.chat_template", meta.ChatTemplate);
  takeString(pairs, "tokenizer.chat_template_tool_use", meta.ChatTemplateToolUse);
  if (auto it = pairs.find("general.parameter_count"); it != pairs.end()) {
    meta.NParams = countValue(it->second).value_or(0);
  }
  if (!meta.Architecture.empty()) {
    const std::string prefix = meta.Architecture + ".";
    // Keys are sorted, so the architecture's keys are one run starting at the prefix.
    for (auto it = pairs.lower_bound(prefix); it != pairs.end() && it->first.starts_with(prefix);
         ++it) {
      takeArchitectureKey(std::string_view(it->first).substr(prefix.size()), it->second, meta);
    }
  }
  meta.FileSize = static_cast<std::int64_t>(header->fileSize);
  meta.HasReasoning = isReasoningModel(meta.Architecture, path);
  checkMTPCompatibility(meta);
  return meta;
}

}  // namespace quenlo::system
