#include "models/auxiliary_models.h"

#include <filesystem>

#include "models/model_catalogue.h"

namespace quenlo::models {

std::string RerankerModelID(std::string_view reranker_model_path) {
  if (reranker_model_path.empty()) return {};
  return DeriveModelName(std::filesystem::path(reranker_model_path).filename().string());
}

std::vector<AuxiliaryModel> AuxiliaryModels(const config::Config& config) {
  std::vector<AuxiliaryModel> models;
  if (auto reranker = RerankerModelID(config.reranker_model_path); !reranker.empty()) {
    models.push_back({std::move(reranker), AuxiliaryRole::reranker});
  }
  if (!config.embedding_model.empty()) models.push_back({config.embedding_model, AuxiliaryRole::embedding});
  return models;
}

std::string_view RoleName(AuxiliaryRole role) { return role == AuxiliaryRole::reranker ? "reranker" : "embedding"; }

}  // namespace quenlo::models
