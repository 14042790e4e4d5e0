/*
 * Holds the accepted flags as one static table and answers lookups in it by linear search. The
 * command line is matched by exact spelling, a setting name by key or long spelling, and both
 * lookups yield pointers into the same rows. Several rows can share a key: a switch and its
 * negation differ in spelling and implied value. The table is built once and not changed
 * afterwards, so the pointers stay valid while the program runs and the rows can be read from
 * several threads.
 */
#include "flag_table.h"

#include <algorithm>

namespace stand_in {
namespace {

using enum FlagValue;

// The choice lists are copied into the rows when table() first runs, so they must be initialised
// before that call. Values are compared exactly, so "ON" is not accepted.
const std::vector<std::string_view> kOnOff = {"on", "off"};
const std::vector<std::string_view> kOnOffAuto = {"on", "off", "auto"};
const std::vector<std::string_view> kPooling = {"none", "mean", "cls", "last", "rank"};
// Shared by the cache type flags of the main and the draft model, so a type added here is accepted
// by all four.
const std::vector<std::string_view> kCacheTypes = {"f32",  "f16",  "bf16", "q8_0",  "q4_0",
                                                   "q4_1", "q5_0", "q5_1", "iq4_nl"};
const std::vector<std::string_view> kSpeculativeTypes = {
    "none",         "draft-simple", "draft-eagle3", "draft-mtp", "draft-dflash", "draft-dspark",
    "ngram-simple", "ngram-map-k",  "ngram-map-k4v", "ngram-mod", "ngram-cache"};

// Sets the last field on a copy of the row, which spares the router rows from spelling out implied
// and choices just to reach it by position.
FlagInfo router(FlagInfo flag) {
  flag.router_only = true;
  return flag;
}

// The key is that of the positive switch, so both spellings write one setting: "--mmap" stores "1"
// under mmap and "--no-mmap" stores "0" there.
FlagInfo negation(std::vector<std::string_view> names, std::string_view key) {
  return FlagInfo{.names = std::move(names), .value = none, .key = key, .implied = "0"};
}

// Rows are filled by position: names, value, key, implied, choices, router_only. A choice row
// therefore writes an empty implied to reach its list, and the argument from the command line
// takes its place during parsing. A switch that leaves implied out gets "1". A new router-only
// flag also needs a branch in apply(), since its value does not go into the inherited settings.
const std::vector<FlagInfo>& table() {
  static const std::vector<FlagInfo> flags = {
      router({{"--models-dir"}, text, "models-dir"}),
      router({{"--models-preset"}, text, "models-preset"}),
      router({{"--models-max"}, integer, "models-max"}),
      router({{"--models-autoload"}, none, "models-autoload"}),
      router({{"--no-models-autoload"}, none, "models-autoload", "0"}),
      router({{"--port"}, integer, "port"}),
      router({{"--host"}, text, "host"}),
      router({{"--api-key"}, text, "api-key"}),
      router({{"--api-prefix"}, text, "api-prefix"}),
      router({{"-to", "--timeout"}, integer, "timeout"}),
      router({{"--slot-save-path"}, text, "slot-save-path"}),
      router({{"--metrics"}, none, "metrics"}),
      {{"-m", "--model"}, text, "model"},
      {{"-a", "--alias"}, text, "alias"},
      {{"-mm", "--mmproj"}, text, "mmproj"},
      {{"--jinja"}, none, "jinja"},
      negation({"--no-jinja"}, "jinja"),
      {{"-fit", "--fit"}, choice, "fit", "", kOnOff},
      {{"--sleep-idle-seconds"}, integer, "sleep-idle-seconds"},
      {{"-ngl", "--gpu-layers", "--n-gpu-layers"}, text, "n-gpu-layers"},
      {{"-fa", "--flash-attn"}, choice, "flash-attn", "", kOnOffAuto},
      {{"-ctk", "--cache-type-k"}, choice, "cache-type-k", "", kCacheTypes},
      {{"-ctv", "--cache-type-v"}, choice, "cache-type-v", "", kCacheTypes},
      {{"--mlock"}, none, "mlock"},
      {{"-t", "--threads"}, integer, "threads"},
      {{"-b", "--batch-size"}, integer, "batch-size"},
      {{"-ub", "--ubatch-size"}, integer, "ubatch-size"},
      {{"-c", "--ctx-size"}, integer, "ctx-size"},
      {{"--mmproj-auto"}, none, "mmproj-auto"},
      negation({"--no-mmproj", "--no-mmproj-auto"}, "mmproj-auto"),
      {{"--mmproj-offload"}, none, "mmproj-offload"},
      negation({"--no-mmproj-offload"}, "mmproj-offload"),
      {{"-rea", "--reasoning"}, choice, "reasoning", "", kOnOffAuto},
      {{"--reasoning-budget"}, integer, "reasoning-budget"},
      {{"--reasoning-format"}, text, "reasoning-format"},
      {{"--reasoning-budget-message"}, text, "reasoning-budget-message"},
      {{"-kvu", "--kv-unified"}, none, "kv-unified"},
      negation({"-no-kvu", "--no-kv-unified"}, "kv-unified"),
      {{"--cache-idle-slots"}, none, "cache-idle-slots"},
      negation({"--no-cache-idle-slots"}, "cache-idle-slots"),
      {{"-cram", "--cache-ram"}, integer, "cache-ram"},
      {{"--image-min-tokens"}, integer, "image-min-tokens"},
      {{"--image-max-tokens"}, integer, "image-max-tokens"},
      {{"-fitt", "--fit-target"}, text, "fit-target"},
      {{"-fitc", "--fit-ctx"}, integer, "fit-ctx"},
      {{"--mmap"}, none, "mmap"},
      negation({"--no-mmap"}, "mmap"),
      {{"-kvo", "--kv-offload"}, none, "kv-offload"},
      negation({"-nkvo", "--no-kv-offload"}, "kv-offload"),
      {{"--context-shift"}, none, "context-shift"},
      negation({"--no-context-shift"}, "context-shift"),
      {{"--min-p"}, number, "min-p"},
      {{"--dry-multiplier"}, number, "dry-multiplier"},
      {{"--dry-base"}, number, "dry-base"},
      {{"--dry-allowed-length"}, integer, "dry-allowed-length"},
      {{"-dev", "--device"}, text, "device"},
      {{"--rpc"}, text, "rpc"},
      {{"-np", "--parallel"}, integer, "parallel"},
      {{"--spec-type"}, choice, "spec-type", "", kSpeculativeTypes},
      {{"--spec-draft-n-max"}, integer, "spec-draft-n-max"},
      {{"--spec-draft-n-min"}, integer, "spec-draft-n-min"},
      {{"--spec-draft-type-k", "-ctkd", "--cache-type-k-draft"}, choice, "spec-draft-type-k", "", kCacheTypes},
      {{"--spec-draft-type-v", "-ctvd", "--cache-type-v-draft"}, choice, "spec-draft-type-v", "", kCacheTypes},
      {{"--spec-ngram-mod-n-min"}, integer, "spec-ngram-mod-n-min"},
      {{"--spec-ngram-mod-n-max"}, integer, "spec-ngram-mod-n-max"},
      {{"--spec-ngram-mod-n-match"}, integer, "spec-ngram-mod-n-match"},
      {{"--spec-ngram-simple-size-n"}, integer, "spec-ngram-simple-size-n"},
      {{"--spec-ngram-simple-size-m"}, integer, "spec-ngram-simple-size-m"},
      {{"--spec-ngram-simple-min-hits"}, integer, "spec-ngram-simple-min-hits"},
      {{"--spec-ngram-map-k-size-n"}, integer, "spec-ngram-map-k-size-n"},
      {{"--spec-ngram-map-k-size-m"}, integer, "spec-ngram-map-k-size-m"},
      {{"--spec-ngram-map-k-min-hits"}, integer, "spec-ngram-map-k-min-hits"},
      {{"--spec-ngram-map-k4v-size-n"}, integer, "spec-ngram-map-k4v-size-n"},
      {{"--spec-ngram-map-k4v-size-m"}, integer, "spec-ngram-map-k4v-size-m"},
      {{"--spec-ngram-map-k4v-min-hits"}, integer, "spec-ngram-map-k4v-min-hits"},
      {{"-lcs", "--lookup-cache-static"}, text, "lookup-cache-static"},
      {{"-lcd", "--lookup-cache-dynamic"}, text, "lookup-cache-dynamic"},
      {{"--spec-draft-model", "-md", "--model-draft"}, text, "spec-draft-model"},
      {{"--spec-draft-ngl", "-ngld", "--gpu-layers-draft", "--n-gpu-layers-draft"}, integer, "spec-draft-ngl"},
      {{"--spec-draft-device", "-devd", "--device-draft"}, text, "spec-draft-device"},
      {{"--embedding", "--embeddings"}, none, "embeddings"},
      {{"--reranking", "--rerank"}, none, "reranking"},
      {{"--pooling"}, choice, "pooling", "", kPooling},
      {{"--swa-full"}, none, "swa-full"},
      {{"-ctxcp", "--ctx-checkpoints", "--swa-checkpoints"}, integer, "ctx-checkpoints"},
      {{"-cms", "--checkpoint-min-step"}, integer, "checkpoint-min-step"},
      {{"--tools"}, text, "tools"},
      {{"--prefill-assistant"}, none, "prefill-assistant"},
      negation({"--no-prefill-assistant"}, "prefill-assistant"),
      {{"-sps", "--slot-prompt-similarity"}, number, "slot-prompt-similarity"},
      {{"--skip-chat-parsing"}, none, "skip-chat-parsing"},
      negation({"--no-skip-chat-parsing"}, "skip-chat-parsing"),
      {{"-ag", "--agent"}, none, "agent"},
      negation({"-no-ag", "--no-agent"}, "agent"),
      {{"--ui-mcp-proxy", "--webui-mcp-proxy"}, none, "ui-mcp-proxy"},
      negation({"--no-ui-mcp-proxy", "--no-webui-mcp-proxy"}, "ui-mcp-proxy"),
      {{"--lora"}, text, "lora"},
      {{"--lora-init-without-apply"}, none, "lora-init-without-apply"},
  };
  return flags;
}

}  // namespace

// Whole spellings are compared, so "--model" does not match "--model-draft" and "--ctx-size=4096"
// finds nothing.
const FlagInfo* find_flag(std::string_view name) {
  for (const auto& flag : table()) {
    // The loop binds by reference, so this address lies in the static table; the address of a copy
    // would dangle after the return.
    if (std::ranges::find(flag.names, name) != flag.names.end()) return &flag;
  }
  return nullptr;
}

// Two passes give the canonical key priority over other spellings. "n-gpu-layers" is found by its
// key at once, "gpu-layers" only by its spelling in the second pass, and both give the same row.
const FlagInfo* find_flag_by_key(std::string_view key) {
  for (const auto& flag : table()) {
    // A switch and its negation share a key, so the row that implies "0" is left out: "mmap" must
    // give --mmap, not --no-mmap. Choice rows have an empty implied and pass.
    if (flag.key == key && flag.implied != "0") return &flag;
  }
  // Negations can be reached here under their own long spelling: "no-mmap" gives the --no-mmap
  // row, whose key is mmap and whose implied value is "0".
  for (const auto& flag : table()) {
    for (auto name : flag.names) {
      // Short spellings are left out, so "c" does not find "-c".
      if (name.starts_with("--") && name.substr(2) == key) return &flag;
    }
  }
  return nullptr;
}

bool is_switch_key(std::string_view key) {
  // Negated names such as "no-mmap" count as switches too, since they take no value; an unknown
  // name gives false, not an error.
  const FlagInfo* flag = find_flag_by_key(key);
  return flag != nullptr && flag->value == FlagValue::none;
}

std::vector<std::string> help_lines() {
  std::vector<std::string> lines;
  for (const FlagInfo& flag : table()) {
    std::string line;
    // The inner += adds a comma before each name but the first and returns the line, to which the
    // name is then added: "-c" and "--ctx-size" give "-c, --ctx-size" in the table's order.
    for (std::string_view name : flag.names) (line += line.empty() ? "" : ", ") += name;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace stand_in
