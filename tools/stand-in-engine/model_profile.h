// What a loaded model is like, worked out when it loads: from its GGUF header (chat template,
// context length), its projector's header (media), its settings (context, batch sizes, embedding
// and reranking modes, reasoning switches) and the overrides of the faults file.
#pragma once

#include "gguf_header.h"
#include "model_catalogue.h"
#include "model_faults.h"

#include <cstdint>
#include <string>
#include <vector>

namespace stand_in {

struct ModelProfile {
  std::string chat_template;
  std::string chat_template_tool_use;
  bool reasoning = false;   // the template thinks before it answers
  bool tool_calls = false;  // the template offers tools
  bool vision = false, audio = false, video = false;
  long long n_ctx = 4096;
  long long n_ctx_train = 4096;
  long long n_batch = 2048;
  long long n_ubatch = 512;
  bool embeddings = false;
  bool reranking = false;
  std::string reasoning_mode = "auto";  // --reasoning: "off" keeps the thinking out
  std::string reasoning_format = "auto";
  long long reasoning_budget = -1;
  std::string reasoning_budget_message;
  int slot_count = 4;
  std::uintmax_t file_size = 0;
};

// The template used when the model file carries none: ChatML that offers tools.
extern const char* const kDefaultChatTemplate;

ModelProfile make_profile(const ModelDefinition& model, const GgufInfo& header,
                          const GgufInfo* projector, const ModelFaults& faults);

// Media the model takes before it is loaded: text, plus what its projector file encodes.
std::vector<std::string> input_modalities(bool vision, bool audio);

}  // namespace stand_in
