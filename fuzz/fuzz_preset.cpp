// Two sides of the router preset file. The input is first read as a preset file by the stand-in
// engine's parser (which reads like the real engine). Then it is taken apart into model presets
// and global settings, written by GeneratePreset and read back by that parser: every model the
// writer keeps must come back as its own section, in order, with each value it wrote intact.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "models/preset_file.h"
#include "preset_file.h"

namespace stand_in {
// The stand-in prints a line for every key it does not know; the fuzzer discards them.
void write_log_line(std::string_view) {}
}  // namespace stand_in

namespace {

using quenlo::models::ModelPreset;

ModelPreset presetFrom(quenlo::fuzz::InputReader& input) {
  ModelPreset p;
  p.Name = input.text();
  p.ModelPath = input.text();
  p.MmprojPath = input.text();
  p.CacheTypeK = input.text();
  p.Reasoning = input.text();
  p.ReasoningFormat = input.text();
  const std::uint8_t switches = input.byte();
  p.MmprojOffload = switches & 1;
  p.FlashAttn = switches & 2;
  p.Mlock = switches & 4;
  p.Jinja = switches & 8;
  p.Reranking = switches & 16;
  p.CtxSize = input.integer();
  p.Threads = input.integer();
  p.ReasoningBudget = input.integer();
  p.SleepIdle = input.integer();
  return p;
}

// Models whose values the engine would read cut or trimmed, or whose section it would take for
// the global one, are left out of the file.
bool keptByWriter(const ModelPreset& p) {
  if (p.Name == "*") return false;
  for (const std::string* value : {&p.Name, &p.ModelPath, &p.MmprojPath, &p.Alias, &p.CacheTypeK,
                                   &p.CacheTypeV, &p.Reasoning, &p.ReasoningFormat}) {
    if (!quenlo::models::IsSafePresetValue(*value)) return false;
  }
  return true;
}

// The key/value lines the writer puts in a model's section.
std::vector<std::pair<std::string_view, std::string>> expectedSettings(const ModelPreset& p) {
  std::vector<std::pair<std::string_view, std::string>> settings{{"model", p.ModelPath}};
  auto add = [&](bool when, std::string_view key, std::string value) {
    if (when) settings.emplace_back(key, std::move(value));
  };
  add(!p.MmprojPath.empty(), "mmproj", p.MmprojPath);
  add(p.MmprojOffload, "mmproj-offload", "1");
  add(!p.Alias.empty(), "alias", p.Alias);
  add(p.CtxSize > 0, "ctx-size", std::to_string(p.CtxSize));
  add(p.Threads > 0, "threads", std::to_string(p.Threads));
  add(p.FlashAttn, "flash-attn", "on");
  add(!p.CacheTypeK.empty(), "cache-type-k", p.CacheTypeK);
  add(p.Mlock, "mlock", "1");
  add(!p.Reasoning.empty(), "reasoning", p.Reasoning);
  add(p.ReasoningBudget > 0, "reasoning-budget", std::to_string(p.ReasoningBudget));
  add(!p.ReasoningFormat.empty(), "reasoning-format", p.ReasoningFormat);
  add(p.Jinja, "jinja", "1");
  add(p.SleepIdle > 0, "sleep-idle-seconds", std::to_string(p.SleepIdle));
  add(p.Reranking, "reranking", "1");
  return settings;
}

void checkRoundTrip(quenlo::fuzz::InputReader& input) {
  std::vector<ModelPreset> presets;
  for (int count = input.byte() % 4; count > 0; --count) presets.push_back(presetFrom(input));
  quenlo::models::SetDefaultAlias(presets, input.text());
  // The global settings the program writes.
  std::map<std::string, std::string> globals;
  if (input.flag()) globals["pooling"] = input.text();
  if (input.flag()) globals["ctx-size"] = input.text();

  const std::string text = quenlo::models::GeneratePreset(presets, globals);
  const stand_in::PresetFile read = stand_in::parse_preset_text(text, "fuzz");

  // The file goes to the fuzzer's log, so a broken round trip shows what was written.
  auto broken = [&text](const char* what) {
    std::fprintf(stderr, "preset file:\n%s\n", text.c_str());
    quenlo::fuzz::propertyBroken(what);
  };
  std::vector<const ModelPreset*> kept;
  for (const auto& p : presets) {
    if (keptByWriter(p)) kept.push_back(&p);
  }
  if (read.sections.size() != kept.size()) broken("a model section was lost or split");
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (read.sections[i].name != kept[i]->Name) broken("a section name changed");
    for (const auto& [key, value] : expectedSettings(*kept[i])) {
      if (read.sections[i].settings.get(key) != value) broken("a model value changed");
    }
  }
  for (const auto& [key, value] : globals) {
    if (quenlo::models::IsSafePresetValue(value) && read.global.get(key) != value) {
      broken("a global value changed");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenlo::fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)stand_in::parse_preset_text(text, "fuzz");
  (void)stand_in::parse_preset_text(text, "fuzz", stand_in::KeyMode::raw);

  quenlo::fuzz::InputReader input(data, size);
  checkRoundTrip(input);
  return 0;
}
