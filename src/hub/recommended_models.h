// The models Quenlo recommends, read from the data file kept beside this source
// (recommended_models.json, built into the program): chat models at three sizes, an embedding
// model and a reranker for the knowledge base. An entry names a hub repository and the
// quantisation to take, never a file, so the hub tells the file and its size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quenlo::hub {

enum class ModelRole { chat, embedding, reranker };

std::string_view roleName(ModelRole role);
// "chat", "embedding" or "reranker"; an error names any other text.
Result<ModelRole> parseRole(std::string_view name);

struct RecommendedModel {
  std::string id;  // stable across versions of the file: the page keys on it
  ModelRole role = ModelRole::chat;
  std::string title;
  std::string purpose;
  std::string repository;    // "owner/name"
  std::string quantization;  // as in the file names: "Q4_K_M"
  int64_t memoryMB = 0;      // what the model needs at the default context
};

// The entries of a data file's text. Errors name the entry and the member that is wrong.
Result<std::vector<RecommendedModel>> ParseRecommendedModels(std::string_view text);

// The program's own list.
const std::vector<RecommendedModel>& RecommendedModels();

// The text built in from recommended_models.json (generated source).
std::string_view recommendedModelsText();

}  // namespace quenlo::hub
