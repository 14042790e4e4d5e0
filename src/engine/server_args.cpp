/*
 * Turns a finished ServerConfig into what the engine process is started with: its arguments, its
 * environment and its working folder. BuildServerArgs passes one growing list through the add_
 * functions, which share nothing but that list and the read-only config. Apart from a few
 * unconditional arguments, a number at zero or an empty text writes no flag, so the engine's own
 * default applies. BuildServerEnvironment works separately: it filters a given environment and
 * appends its own entries at the end.
 */
#include "engine/server_args.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

// Declared at global scope because it is the C library's variable; inside the namespace the name
// would mean a different one and the link would fail.
extern char** environ;

namespace quenlo::engine {
namespace {

using Args = std::vector<std::string>;

// Shrinks a view from both ends and copies once. Text of blanks alone comes back empty, since
// emptiness is tested before front or back is read.
std::string trim_space(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string two_decimals(double value) { return fmt::format("{:.2f}", value); }

// Appends the whole group or nothing, so a flag cannot lose its value. The items are built before
// the condition is tested, so building them must also be valid for a setting that is not set.
void add_if(Args& args, bool condition, std::initializer_list<std::string> items) {
  if (condition) args.insert(args.end(), items);
}

void add_router_and_resources(Args& args, const ServerConfig& c) {
  // A flag and its value are separate elements. The engine listens on the loopback address unless
  // ListensOnAllInterfaces says otherwise, and then other machines cannot connect.
  args.insert(args.end(), {"--models-dir", c.ModelsDir, "--port", std::to_string(c.Port), "--jinja",
                           "--fit", "on", "--host", ListensOnAllInterfaces(c) ? "0.0.0.0" : "127.0.0.1"});
  // Autoload is switched off only together with a preset; an empty preset path leaves out both
  // flags.
  add_if(args, !c.ModelsPreset.empty(), {"--models-preset", c.ModelsPreset, "--no-models-autoload"});
  add_if(args, c.ModelsMax >= 1, {"--models-max", std::to_string(c.ModelsMax)});
  add_if(args, c.SleepIdleSeconds > 0, {"--sleep-idle-seconds", std::to_string(c.SleepIdleSeconds)});
  add_if(args, !c.GPULayers.empty(), {"--gpu-layers", c.GPULayers});
  add_if(args, c.FlashAttn, {"--flash-attn", "on"});
  add_if(args, !c.CacheTypeK.empty(), {"--cache-type-k", c.CacheTypeK});
  add_if(args, !c.CacheTypeV.empty(), {"--cache-type-v", c.CacheTypeV});
  add_if(args, c.Mlock, {"--mlock"});
  add_if(args, c.Threads > 0, {"-t", std::to_string(c.Threads)});
  add_if(args, c.BatchSize > 0, {"-b", std::to_string(c.BatchSize)});
  add_if(args, c.UBatchSize > 0, {"-ub", std::to_string(c.UBatchSize)});
  add_if(args, c.ContextSize > 0, {"-c", std::to_string(c.ContextSize)});
  add_if(args, c.MmprojAuto, {"--mmproj-auto"});
  add_if(args, c.MmprojOffload, {"--mmproj-offload"});
}

void add_reasoning_and_cache(Args& args, const ServerConfig& c) {
  add_if(args, !c.Reasoning.empty(), {"--reasoning", c.Reasoning});
  add_if(args, c.ReasoningBudget > 0, {"--reasoning-budget", std::to_string(c.ReasoningBudget)});
  add_if(args, !c.ReasoningFormat.empty(), {"--reasoning-format", c.ReasoningFormat});
  add_if(args, !c.ReasoningBudgetMessage.empty(), {"--reasoning-budget-message", c.ReasoningBudgetMessage});
  add_if(args, c.KVUnified, {"--kv-unified"});
  add_if(args, c.CacheIdleSlots, {"--cache-idle-slots"});
  add_if(args, c.CacheRAM > 0, {"--cache-ram", std::to_string(c.CacheRAM)});
  add_if(args, c.ImageMinTokens > 0, {"--image-min-tokens", std::to_string(c.ImageMinTokens)});
  add_if(args, c.ImageMaxTokens > 0, {"--image-max-tokens", std::to_string(c.ImageMaxTokens)});
  add_if(args, c.FitTarget > 0, {"--fit-target", std::to_string(c.FitTarget)});
  add_if(args, c.FitCtx > 0, {"--fit-ctx", std::to_string(c.FitCtx)});
  // Mmap and KVOffload are written the other way round: the flag appears when the setting is off,
  // and true writes nothing.
  add_if(args, !c.Mmap, {"--no-mmap"});
  add_if(args, !c.KVOffload, {"--no-kv-offload"});
  add_if(args, c.ContextShift, {"--context-shift"});
}

void add_sampling(Args& args, const ServerConfig& c) {
  // The base and the allowed length depend on the multiplier: at 0 neither is written, even if
  // both are set.
  const bool dry = c.DryMultiplier > 0;
  add_if(args, c.MinP > 0, {"--min-p", two_decimals(c.MinP)});
  add_if(args, dry, {"--dry-multiplier", two_decimals(c.DryMultiplier)});
  add_if(args, dry && c.DryBase > 0, {"--dry-base", two_decimals(c.DryBase)});
  add_if(args, dry && c.DryAllowedLength > 0, {"--dry-allowed-length", std::to_string(c.DryAllowedLength)});
  add_if(args, !c.Device.empty(), {"--device", c.Device});
  // Two workers a:1 and b:2 become the single value a:1,b:2. The addresses must go out unchanged,
  // because WorkersBlamedIn compares the engine's messages with the configured text.
  add_if(args, !c.RPCServers.empty(), {"--rpc", fmt::format("{}", fmt::join(c.RPCServers, ","))});
  add_if(args, c.Parallel > 0, {"--parallel", std::to_string(c.Parallel)});
  args.insert(args.end(), {"--timeout", "900"});
}

// Writes five of the seven flags in kSpeculativeFlags; the other two are in add_features, which
// tests the fallback itself.
void add_speculative_common(Args& args, const ServerConfig& c, bool fallback) {
  if (fallback) return;
  add_if(args, !c.SpecType.empty(), {"--spec-type", c.SpecType});
  add_if(args, c.SpecDraftNMax > 0, {"--spec-draft-n-max", std::to_string(c.SpecDraftNMax)});
  add_if(args, c.SpecDraftNMin > 0, {"--spec-draft-n-min", std::to_string(c.SpecDraftNMin)});
  add_if(args, !c.CacheTypeKDraft.empty(), {"--spec-draft-type-k", c.CacheTypeKDraft});
  add_if(args, !c.CacheTypeVDraft.empty(), {"--spec-draft-type-v", c.CacheTypeVDraft});
}

// The numeric settings that belong to one n-gram type, each written when above 0.
void add_type_numbers(Args& args, const ServerConfig& c, std::string_view type,
                      std::initializer_list<std::pair<const char*, std::int64_t>> flags) {
  // The callers pass four different type names, so at most one call gets past this test. Numbers
  // set for another type stay in the record and off the command line.
  if (c.SpecType != type) return;
  for (const auto& [flag, value] : flags) add_if(args, value > 0, {flag, std::to_string(value)});
}

// Takes no fallback parameter on purpose of the header's rule: with ngram-mod and the fallback on,
// its numbers are still written although --spec-type is not.
void add_speculative_types(Args& args, const ServerConfig& c) {
  add_type_numbers(args, c, "ngram-mod",
                   {{"--spec-ngram-mod-n-min", c.SpecNgramModNMin},
                    {"--spec-ngram-mod-n-max", c.SpecNgramModNMax},
                    {"--spec-ngram-mod-n-match", c.SpecNgramModNMatch}});
  add_type_numbers(args, c, "ngram-simple",
                   {{"--spec-ngram-simple-size-n", c.SpecNgramSimpleSizeN},
                    {"--spec-ngram-simple-size-m", c.SpecNgramSimpleSizeM},
                    {"--spec-ngram-simple-min-hits", c.SpecNgramSimpleMinHits}});
  add_type_numbers(args, c, "ngram-map-k",
                   {{"--spec-ngram-map-k-size-n", c.SpecNgramMapKSizeN},
                    {"--spec-ngram-map-k-size-m", c.SpecNgramMapKSizeM},
                    {"--spec-ngram-map-k-min-hits", c.SpecNgramMapKMinHits}});
  add_type_numbers(args, c, "ngram-map-k4v",
                   {{"--spec-ngram-map-k4v-size-n", c.SpecNgramMapK4VSizeN},
                    {"--spec-ngram-map-k4v-size-m", c.SpecNgramMapK4VSizeM},
                    {"--spec-ngram-map-k4v-min-hits", c.SpecNgramMapK4VMinHits}});
  // The cache files and the draft model follow the type as the numbers do, so a path set for a
  // type not in use is ignored.
  const bool cache = c.SpecType == "ngram-cache";
  add_if(args, cache && !c.LookupCacheStatic.empty(), {"--lookup-cache-static", c.LookupCacheStatic});
  add_if(args, cache && !c.LookupCacheDynamic.empty(), {"--lookup-cache-dynamic", c.LookupCacheDynamic});
  const bool draft_model = c.SpecType == "draft-eagle3" || c.SpecType == "draft-simple";
  add_if(args, draft_model && !c.SpecDraftModel.empty(), {"--spec-draft-model", c.SpecDraftModel});
}

// Splits the text at commas and writes one --lora pair per name: "a.gguf, b.gguf," gives two
// pairs, as blanks are trimmed and the empty piece after the last comma is skipped.
void add_lora(Args& args, const std::string& paths) {
  if (paths.empty()) return;
  size_t start = 0;
  // A trailing comma makes start equal to the size, where substr still gives an empty piece. The
  // last piece sets start to size + 1, which ends the loop before substr could throw.
  while (start <= paths.size()) {
    size_t comma = paths.find(',', start);
    if (comma == std::string::npos) comma = paths.size();
    std::string item = trim_space(std::string_view(paths).substr(start, comma - start));
    add_if(args, !item.empty(), {"--lora", item});
    start = comma + 1;
  }
  args.push_back("--lora-init-without-apply");
}

void add_features(Args& args, const ServerConfig& c, bool fallback) {
  add_if(args, c.Embedding, {"--embedding"});
  add_if(args, !c.Pooling.empty(), {"--pooling", c.Pooling});
  add_if(args, c.SwaFull, {"--swa-full"});
  add_if(args, c.CtxCheckpoints > 0, {"--ctx-checkpoints", std::to_string(c.CtxCheckpoints)});
  add_if(args, c.CheckpointMinStep > 0, {"--checkpoint-min-step", std::to_string(c.CheckpointMinStep)});
  add_if(args, !c.Tools.empty(), {"--tools", c.Tools});
  add_if(args, !c.PrefillAssistant, {"--no-prefill-assistant"});
  add_if(args, c.SlotPromptSimilarity > 0, {"--slot-prompt-similarity", two_decimals(c.SlotPromptSimilarity)});
  add_if(args, c.SkipChatParsing, {"--skip-chat-parsing"});
  add_if(args, !c.APIPrefix.empty(), {"--api-prefix", c.APIPrefix});
  add_if(args, c.SimpleIO, {"--simple-io"});
  // The agent flag takes precedence: with both settings on, only --agent is written.
  if (c.Agent) {
    args.push_back("--agent");
  } else {
    add_if(args, c.UIMcpProxy, {"--ui-mcp-proxy"});
  }
  add_lora(args, c.LoraPaths);
  // Needs both the switch and a path; slot_folder returns an empty path when the folder cannot be
  // used, and the flag is then dropped.
  add_if(args, c.SlotSaveEnabled && !c.SlotSavePath.empty(), {"--slot-save-path", c.SlotSavePath});
  add_if(args, !fallback && c.SpecDraftNgl > 0, {"--spec-draft-ngl", std::to_string(c.SpecDraftNgl)});
  add_if(args, !fallback && !c.SpecDraftDevice.empty(), {"--spec-draft-device", c.SpecDraftDevice});
}

// An entry without an equals sign is its own name, because substr takes npos as "to the end".
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Splits at the first equals sign, so A=b=c has the value b=c. The view points into the entry and
// must not outlive it.
std::string_view value_of(std::string_view entry) {
  size_t equals = entry.find('=');
  return equals == std::string_view::npos ? std::string_view() : entry.substr(equals + 1);
}

// No colon is added after a lone folder, because an empty element in such a search path stands for
// the current directory.
std::string prepend(const std::string& folder, std::string_view previous) {
  return previous.empty() ? folder : folder + ":" + std::string(previous);
}

// The length is tested first because std::equal reads as many characters of "PATH" as the name
// has. Clearing bit 0x20 turns an ASCII lower-case letter into its capital, so Path and path match
// too.
bool is_path_variable(std::string_view name) {
  return name.size() == 4 && std::equal(name.begin(), name.end(), "PATH",
                                        [](char a, char b) { return (a & ~0x20) == b; });
}

}  // namespace

// The fallback goes only to the two functions that write the flags of kSpeculativeFlags. A new
// flag that it should drop needs the same test and a place in that list.
std::vector<std::string> BuildServerArgs(const ServerConfig& config, bool speculative_fallback) {
  Args args;
  add_router_and_resources(args, config);
  add_reasoning_and_cache(args, config);
  add_sampling(args, config);
  add_speculative_common(args, config, speculative_fallback);
  add_speculative_types(args, config);
  add_features(args, config, speculative_fallback);
  return args;
}

// For /opt/engine/server this is /opt/engine, which BuildServerEnvironment also puts on the search
// paths.
std::filesystem::path ServerWorkingDir(const ServerConfig& config) {
  return std::filesystem::path(config.ServerPath).parent_path();
}

std::vector<std::string> BuildServerEnvironment(const ServerConfig& config,
                                                const std::vector<std::string>& base) {
  const std::string folder = ServerWorkingDir(config).string();
  std::optional<std::string> path;  // PATH itself wins over other spellings
  std::string library_path;
  std::vector<std::string> env;
  // The variables set below are held back here and appended after the loop, so an inherited entry
  // cannot stand beside the new one. Other entries keep their order.
  for (const auto& entry : base) {
    const std::string_view name = name_of(entry);
    if (is_path_variable(name)) {
      // Another spelling is taken only while nothing has been found, and PATH replaces it: Path=/a
      // followed by PATH=/b gives /b, and so does the reverse order.
      if (name == "PATH" || !path) path = std::string(value_of(entry));
    } else if (name == "LD_LIBRARY_PATH") {
      library_path = value_of(entry);
    } else if (name != kEngineKeyVariable) {
      env.push_back(entry);
    }
  }
  env.push_back("PATH=" + prepend(folder, path.value_or("")));
  env.push_back("LD_LIBRARY_PATH=" + prepend(folder, library_path));
  // With an empty key nothing is appended, and the loop has already dropped an inherited one, so
  // the variable is absent.
  if (const auto& key = EngineKey(config); !key.empty()) env.push_back(std::string(kEngineKeyVariable) + "=" + key);
  return env;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  // The array ends with a null pointer, and environ itself can be null once the environment has
  // been cleared. Each entry is copied, so later changes to the environment do not reach the
  // result.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}

}  // namespace quenlo::engine
