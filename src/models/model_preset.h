// One model of the router preset file: what the catalogue scan finds for a model file and what
// the preset file says about it (one section per model, named by its model id).
#pragma once

#include <cstdint>
#include <string>

namespace quenlo::models {

struct ModelPreset {
  std::string Name;        // model id and section name, derived from the file name
  std::string ModelPath;   // "models/<file>" or "models/<folder>/<file>" after a scan
  std::string MmprojPath;  // the projector, same forms; empty when none
  bool MmprojVision = false;  // what the projector encodes, from its header
  bool MmprojAudio = false;
  bool MmprojVideo = false;
  bool MmprojOffload = false;
  std::string Alias;  // "default" for exactly one preset of a list
  // Per-model values, written only when set. The engine's own command line overrides every one
  // it also sets, so nothing relies on them to differ between models.
  std::int64_t CtxSize = 0;
  std::int64_t BatchSize = 0;
  std::int64_t UBatchSize = 0;
  std::int64_t Threads = 0;
  bool FlashAttn = false;
  std::string CacheTypeK;
  std::string CacheTypeV;
  bool Mlock = false;
  std::int64_t ImageMinTokens = 0;
  std::int64_t ImageMaxTokens = 0;
  std::string Reasoning;
  std::int64_t ReasoningBudget = 0;
  std::string ReasoningFormat;
  bool Jinja = true;
  std::int64_t SleepIdle = 120;  // idle seconds before the engine puts the model to sleep
  // An instance started for reranking: the engine answers rerank requests only from such a one.
  bool Reranking = false;
  // Where the model lies, for the picker; never written to the file. An empty folder is the
  // application's own models folder, whose files are the only ones the program may delete.
  std::string SourceFolder;
  std::string SourceLabel;

  bool operator==(const ModelPreset&) const = default;
};

}  // namespace quenlo::models
