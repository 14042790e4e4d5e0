// Reading the key-value header of GGUF model and projector files: the architecture, size and
// shape of a model, whether it has a multi-token-prediction head or is a reasoning model, and
// its chat templates, learned without loading the model. Only the header is read; tensor data
// is never touched, and arrays (such as a vocabulary of some hundred thousand strings) are
// skipped without being kept.
//
// All functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "common/error.h"

namespace quenlo::system {

// A header value as stored in the file. Arrays are recorded without their elements
// (std::monostate). bool is GGUF's one-byte boolean.
using GGUFValue = std::variant<std::monostate, std::uint8_t, std::int8_t, std::uint16_t,
                               std::int16_t, std::uint32_t, std::int32_t, float, bool, std::string,
                               std::uint64_t, std::int64_t, double>;

using GGUFKeyValues = std::map<std::string, GGUFValue>;

// What the application needs to know about a model, taken from its header. Fields whose key
// is missing, or whose value has an unusable type or does not fit, stay 0, empty or false.
struct GGUFMetadata {
  std::string Architecture;  // general.architecture
  int BlockCount = 0;        // <arch>.block_count
  int EmbeddingLength = 0;   // <arch>.embedding_length
  int ContextLength = 0;     // <arch>.context_length: the trained context
  std::int64_t FileSize = 0; // size of the whole file in bytes
  int ExpertCount = 0;       // <arch>.expert_count (mixture-of-experts models)
  int ExpertUsed = 0;        // <arch>.expert_used_count: experts active per token
  bool HasMTP = false;       // a multi-token-prediction head the engine can draft with
  bool HasReasoning = false; // a reasoning model, by architecture or by file path
  std::string SizeLabel;     // general.size_label, such as "8B" or "8x7B"
  std::int64_t NParams = 0;  // general.parameter_count
  std::string ChatTemplate;         // tokenizer.chat_template
  std::string ChatTemplateToolUse;  // tokenizer.chat_template_tool_use
  int KVHeadCount = 0;       // <arch>.attention.head_count_kv
  int HeadDimKV = 0;         // <arch>.attention.key_length

  bool operator==(const GGUFMetadata&) const = default;
};

// Every key-value pair of the header. Errors only for a file that cannot be opened or is not a
// GGUF file of version 2 or 3 ("open gguf: …", "read magic: …", "not a GGUF file (magic:
// 0x…)", "read version: …", "unsupported GGUF version: N", "read n_tensors: …",
// "read n_kv: …"). A header that breaks off later — truncated, a string over 1 MiB, an
// unknown value type, arrays nested too deeply — yields the pairs before the break and no
// error; the pair that broke is not recorded. At most kMaxGGUFPairs pairs are read. A later duplicate key replaces an earlier one.
Result<GGUFKeyValues> ParseGGUFKV(const std::filesystem::path& path);

// The metadata of a model file (errors as for ParseGGUFKV).
Result<GGUFMetadata> ParseGGUFMetadata(const std::filesystem::path& path);

// ParseGGUFMetadata through a per-path cache that keeps failures too. An empty path fails with
// "empty path" and is not cached. A file changed on disk keeps its old entry until
// InvalidateGGUFCache.
Result<GGUFMetadata> ParseGGUFMetadataCached(const std::filesystem::path& path);

// Forgets every cached result (the model folder was re-read).
void InvalidateGGUFCache();

// The parameter count a size label names: "8B" → 8e9, "8x7B" → 56e9, "1.5b" → 1.5e9, with
// the units K, M, G, T, Q (none means billions). 0 when the label names none.
std::int64_t EstimateNParamsFromSizeLabel(std::string_view label);

// The best parameter count: `known` when above 0; otherwise the header's count, then the size
// label's estimate; 0 when nothing gives one.
double ResolveNParams(const GGUFMetadata* metadata, double known);

}  // namespace quenlo::system
