// Wire records of the engine's smaller endpoints: embeddings, rerank, LoRA adapters, slots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/wire_types.h"

namespace quenlo::llm {

struct EmbeddingRequest {
  std::string model;               // omitted when empty
  std::vector<std::string> input;
  std::string encoding_format;     // omitted when empty
};

struct Embedding {
  std::string object;
  std::vector<double> embedding;
  int64_t index = 0;  // position of the input text
};

struct EmbeddingResponse {
  std::string object;
  std::vector<Embedding> data;
  std::string model;
  Usage usage;
};

struct RerankResult {
  int64_t index = 0;  // position of the document in the request
  double relevance_score = 0;
  std::string document;
};

struct LoraAdapter {
  int64_t id = 0;
  std::string path;
  double scale = 0;
};

// One engine slot, read from the engine's own keys (id, n_ctx, is_processing,
// n_prompt_tokens, n_prompt_tokens_cache, next_token[0].n_decoded).
struct SlotInfo {
  int64_t id = 0;
  std::string task;  // "processing" or "idle"
  int64_t n_prompt = 0;
  int64_t n_predicted = 0;
  int64_t n_gpu_layers = 0;
  std::string model;
  int64_t n_cache_tokens = 0;
  bool cache_shift = false;
  int64_t n_ctx = 0;
};

void to_json(nlohmann::ordered_json& j, const EmbeddingRequest& request);
void from_json(const nlohmann::ordered_json& j, EmbeddingResponse& response);
void to_json(nlohmann::ordered_json& j, const RerankResult& result);
void to_json(nlohmann::ordered_json& j, const LoraAdapter& adapter);
void from_json(const nlohmann::ordered_json& j, LoraAdapter& adapter);
void to_json(nlohmann::ordered_json& j, const SlotInfo& slot);
SlotInfo ParseSlot(const nlohmann::ordered_json& j, const std::string& model);

}  // namespace quenlo::llm
