/*
 * Renders model presets as the INI text the engine reads and writes that text to disk. The alias
 * has to be settled on the list first, because the generator prints whatever alias each preset
 * holds at that moment; the text it returns is then handed to the writer. Globals and presets go
 * through the same two checks, one for bytes that cut a value and one for blanks at its ends, but
 * a bad global loses just its own line while a bad preset loses its whole section.
 */
#include "models/preset_file.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/file_io.h"
#include "common/log.h"

namespace quenlo::models {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGlobalSection = "*";

std::string file_name_of(std::string_view path) { return fs::path(path).filename().string(); }

// The engine's reader ends a value at '#' or ';' (a comment) and at a line break.
bool would_cut(std::string_view value) { return value.find_first_of("#;\r\n") != std::string_view::npos; }

// The engine's reader trims blanks around section names, keys and values.
bool would_trim(std::string_view value) {
  constexpr std::string_view kBlanks = " \t";
  // The empty test comes first because front() and back() need at least one character. Blanks
  // inside do not matter: "a b" gives false, "a " gives true.
  return !value.empty() && (kBlanks.contains(value.front()) || kBlanks.contains(value.back()));
}

// The first value of the preset that `misread` holds for, or nullptr.
const std::string* value_where(const ModelPreset& p, bool (*misread)(std::string_view)) {
  // These are the strings add_section prints; one added there must be listed here too, or it would
  // reach the file unchecked.
  for (const std::string* value : {&p.Name, &p.ModelPath, &p.MmprojPath, &p.Alias, &p.CacheTypeK,
                                   &p.CacheTypeV, &p.Reasoning, &p.ReasoningFormat}) {
    if (misread(*value)) return value;
  }
  return nullptr;
}

void add_line(std::string& text, bool condition, std::string_view key, const auto& value) {
  if (condition) text += fmt::format("{} = {}\n", key, value);
}

// Numbers not above zero, empty strings and false flags get no line, so a false flag is not
// written as an explicit "off": CtxSize 0 leaves ctx-size out, 4096 gives "ctx-size = 4096". The
// section and model lines are printed regardless. The caller must have checked the strings.
void add_section(std::string& text, const ModelPreset& p) {
  text += fmt::format("[{}]\n", p.Name);
  add_line(text, true, "model", p.ModelPath);
  add_line(text, !p.MmprojPath.empty(), "mmproj", p.MmprojPath);
  add_line(text, p.MmprojOffload, "mmproj-offload", 1);
  add_line(text, !p.Alias.empty(), "alias", p.Alias);
  add_line(text, p.CtxSize > 0, "ctx-size", p.CtxSize);
  add_line(text, p.BatchSize > 0, "batch-size", p.BatchSize);
  add_line(text, p.UBatchSize > 0, "ubatch-size", p.UBatchSize);
  add_line(text, p.Threads > 0, "threads", p.Threads);
  add_line(text, p.FlashAttn, "flash-attn", "on");
  add_line(text, !p.CacheTypeK.empty(), "cache-type-k", p.CacheTypeK);
  add_line(text, !p.CacheTypeV.empty(), "cache-type-v", p.CacheTypeV);
  add_line(text, p.Mlock, "mlock", 1);
  add_line(text, p.ImageMinTokens > 0, "image-min-tokens", p.ImageMinTokens);
  add_line(text, p.ImageMaxTokens > 0, "image-max-tokens", p.ImageMaxTokens);
  add_line(text, !p.Reasoning.empty(), "reasoning", p.Reasoning);
  add_line(text, p.ReasoningBudget > 0, "reasoning-budget", p.ReasoningBudget);
  add_line(text, !p.ReasoningFormat.empty(), "reasoning-format", p.ReasoningFormat);
  add_line(text, p.Jinja, "jinja", 1);
  add_line(text, p.SleepIdle > 0, "sleep-idle-seconds", p.SleepIdle);
  add_line(text, p.Reranking, "reranking", 1);
  text += "\n";
}

void add_globals(std::string& text, const std::map<std::string, std::string>& globals) {
  // Collected apart from `text` so that the "[*]" header appears only if at least one pair passes.
  std::string section;
  for (const auto& [key, value] : globals) {
    if (IsSafePresetValue(key) && IsSafePresetValue(value)) {
      add_line(section, true, key, value);
    } else if (would_cut(key) || would_cut(value)) {
      log::error("[preset] global setting left out: '#', ';' or a line break would cut it",
                 {{"key", key}, {"value", value}});
    } else {
      log::error("[preset] global setting left out: blanks at its ends would be trimmed",
                 {{"key", key}, {"value", value}});
    }
  }
  if (!section.empty()) text += fmt::format("[{}]\n{}\n", kGlobalSection, section);
}

}  // namespace

void SetDefaultAlias(std::vector<ModelPreset>& presets, std::string_view configured_model_path,
                     std::string_view running_default) {
  // An alias left from an earlier call would otherwise give two presets the same one.
  for (auto& preset : presets) preset.Alias.clear();
  if (presets.empty()) return;
  // The name must also be non-empty, or the default argument would match a preset without a name.
  if (auto running = std::ranges::find(presets, running_default, &ModelPreset::Name);
      !running_default.empty() && running != presets.end()) {
    running->Alias = "default";
    return;
  }
  if (!configured_model_path.empty()) {
    const std::string wanted_file = file_name_of(configured_model_path);
    for (auto& preset : presets) {
      if (preset.ModelPath == configured_model_path || file_name_of(preset.ModelPath) == wanted_file) {
        preset.Alias = "default";
        return;
      }
    }
  }
  // Reached with no path or no match; the early return above guarantees that front() exists.
  presets.front().Alias = "default";
}

bool IsSafePresetValue(std::string_view value) {
  return !would_cut(value) && !would_trim(value);
}

std::string GeneratePreset(const std::vector<ModelPreset>& presets,
                           const std::map<std::string, std::string>& globals) {
  std::string text;
  add_globals(text, globals);
  for (const auto& preset : presets) {
    if (const std::string* value = value_where(preset, would_cut)) {
      log::error("[preset] model left out of the preset file: '#', ';' or a line break in a value would cut it",
                 {{"model", preset.Name}, {"value", *value}});
      continue;
    }
    // A model named "*" would hand its values to every model.
    if (const std::string* value = value_where(preset, would_trim); value || preset.Name == kGlobalSection) {
      // `value` is null when the name "*" alone was the trouble, so the name is logged instead.
      log::error("[preset] model left out of the preset file: a value would be trimmed or its section read as the global one",
                 {{"model", preset.Name}, {"value", value ? *value : preset.Name}});
      continue;
    }
    add_section(text, preset);
  }
  return text;
}

Status WritePresetFile(const fs::path& path, std::string_view text) {
  std::error_code error;
  // A bare file name has no parent to create; `error` then stays clear and the check below passes.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), error);
  if (error) return failf("create preset dir: {}: {}", path.parent_path().string(), error.message());
  return replaceFile(path, text, 0644);
}

}  // namespace quenlo::models
