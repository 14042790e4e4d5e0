// Models the program keeps loaded beside the chat model: the reranker (a preset section started
// for reranking) and a dedicated embedding model. The engine answers only models that run, and
// with --no-models-autoload nothing else loads them, so the engine's model limit counts them and
// the application keeps them loaded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace quenlo::models {

enum class AuxiliaryRole { reranker, embedding };
inline constexpr int64_t kAuxiliaryRoles = 2;

struct AuxiliaryModel {
  std::string id;  // the router's model id
  AuxiliaryRole role;
};

// The router id of the reranker: its file name without the extension and the quantisation
// label, as the catalogue names every model file. Empty for an empty path.
std::string RerankerModelID(std::string_view reranker_model_path);

// The auxiliary models the settings ask for, reranker first.
std::vector<AuxiliaryModel> AuxiliaryModels(const config::Config& config);

// Whether a model file's header makes it a reranker: rank pooling or a classification head.
// A model without either scores every passage alike, so it is never offered as one.
bool HasRerankerHeader(const std::filesystem::path& model_path);

// "reranker" or "embedding", as the page and the log name the role.
std::string_view RoleName(AuxiliaryRole role);

}  // namespace quenlo::models
