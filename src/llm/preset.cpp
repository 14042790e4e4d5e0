/*
 * Turns model presets and global settings into the INI-like text the engine reads, and writes that
 * text to disk. GeneratePreset puts the globals first and then one section per model, testing
 * values with IsSafePresetValue on the way. SetDefaultAlias changes the presets in place, so it
 * has to run before GeneratePreset for the alias to reach the text.
 */
#include "llm/preset.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/file_io.h"
#include "common/log.h"

namespace quenlo::llm {
namespace {

namespace fs = std::filesystem;

std::string file_name_of(std::string_view path) { return fs::path(path).filename().string(); }

// The first value of the preset the engine would not read back as written, or nullptr.
const std::string* unsafe_value(const ModelPreset& p) {
  // Covers the text fields add_section writes, the name in the section header included; a new text
  // field belongs in both places. Numbers and flags cannot hold the forbidden characters.
  for (const std::string* value : {&p.Name, &p.ModelPath, &p.MmprojPath, &p.Alias, &p.CacheTypeK,
                                   &p.CacheTypeV, &p.Reasoning, &p.ReasoningFormat}) {
    if (!IsSafePresetValue(*value)) return value;
  }
  return nullptr;
}

void add_line(std::string& text, bool condition, std::string_view key, const auto& value) {
  if (condition) text += fmt::format("{} = {}\n", key, value);
}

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
  // Zero and negative budgets both leave the line out, so neither can be expressed in the file.
  add_line(text, p.ReasoningBudget > 0, "reasoning-budget", p.ReasoningBudget);
  add_line(text, !p.ReasoningFormat.empty(), "reasoning-format", p.ReasoningFormat);
  add_line(text, p.Jinja, "jinja", 1);
  add_line(text, p.SleepIdle > 0, "sleep-idle-seconds", p.SleepIdle);
  add_line(text, p.Reranking, "reranking", 1);
  text += "\n";
}

void add_globals(std::string& text, const std::map<std::string, std::string>& globals) {
  std::string section;
  for (const auto& [key, value] : globals) {
    // A bad global costs only its own line, while a bad model value costs the whole model. The
    // lines are gathered apart from the text so that "[*]" appears only when at least one of them
    // survived.
    if (IsSafePresetValue(key) && IsSafePresetValue(value)) {
      add_line(section, true, key, value);
    } else {
      log::error("[preset] global setting left out: '#', ';' or a line break would cut it",
                 {{"key", key}, {"value", value}});
    }
  }
  if (!section.empty()) text += "[*]\n" + section + "\n";
}

}  // namespace

void SetDefaultAlias(std::vector<ModelPreset>& presets, std::string_view configured_model_path) {
  // Clearing first leaves at most one model with an alias, whatever the presets held before.
  for (auto& preset : presets) preset.Alias.clear();
  if (presets.empty()) return;
  if (!configured_model_path.empty()) {
    const std::string wanted_file = file_name_of(configured_model_path);
    for (auto& preset : presets) {
      // The file name alone is enough, so a configured "/old/m.gguf" still picks a preset at
      // "/new/m.gguf". The first hit in list order wins; without one, the first preset becomes the
      // default.
      if (preset.ModelPath == configured_model_path || file_name_of(preset.ModelPath) == wanted_file) {
        preset.Alias = "default";
        return;
      }
    }
  }
  presets.front().Alias = "default";
}

bool IsSafePresetValue(std::string_view value) {
  return value.find_first_of("#;\r\n") == std::string_view::npos;
}

std::string GeneratePreset(const std::vector<ModelPreset>& presets,
                           const std::map<std::string, std::string>& globals) {
  std::string text;
  add_globals(text, globals);
  for (const auto& preset : presets) {
    if (const std::string* value = unsafe_value(preset)) {
      log::error("[preset] model left out of the preset file: '#', ';' or a line break in a value would cut it",
                 {{"model", preset.Name}, {"value", *value}});
      continue;
    }
    add_section(text, preset);
  }
  return text;
}

Status WritePresetFile(const fs::path& path, std::string_view text) {
  std::error_code error;
  // A bare file name has no parent to create. The error code then stays clear and the check below
  // passes, as it does for a folder that already exists.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), error);
  if (error) return failf("create preset dir: {}: {}", path.parent_path().string(), error.message());
  return replaceFile(path, text, 0644);
}

}  // namespace quenlo::llm
