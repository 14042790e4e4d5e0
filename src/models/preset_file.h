// The router preset file (router-preset.ini): the engine learns the available models only from
// it. An optional global section "[*]", then one section per model, in list order:
//
//   [*]
//   ctx-size = 16384
//   mmproj-offload = 1
//   pooling = mean
//
//   [Qwen3-8B]
//   model = /…/models/Qwen3-8B-Q4_K_M.gguf
//   alias = default
//   jinja = 1
//   sleep-idle-seconds = 120
//
//   [bge-reranker-v2-m3]
//   model = /…/bge-reranker-v2-m3-Q8_0.gguf
//   jinja = 1
//   sleep-idle-seconds = 120
//   reranking = 1
//
// The engine's reader takes '#' and ';' anywhere in a value as the start of a comment, a line
// break would end the value, and blanks around names and values are trimmed: a model whose
// values hold any of these, or whose name is "*" (the global section), is left out of the file
// (with an error in the log) rather than handed over cut, spliced or renamed.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "models/model_preset.h"

namespace quenlo::models {

// Clears every alias, then marks one preset "default": the preset named `running_default` when
// there is one (the engine refuses to give the alias to another model while the model holding
// it runs); else the first whose model path equals `configured_model_path`, or else whose file
// name equals that path's file name; the first preset when none matches or the path is empty.
void SetDefaultAlias(std::vector<ModelPreset>& presets, std::string_view configured_model_path,
                     std::string_view running_default = {});

// Whether the engine reads `value` back as written.
bool IsSafePresetValue(std::string_view value);

// The file text; `globals` (keys in ascending order) make the "[*]" section when not empty.
std::string GeneratePreset(const std::vector<ModelPreset>& presets,
                           const std::map<std::string, std::string>& globals = {});

// Creates the file's folder ("create preset dir: …") and replaces the file with `text`.
Status WritePresetFile(const std::filesystem::path& path, std::string_view text);

}  // namespace quenlo::models
