/*
 * Works out which auxiliary models the settings ask for and whether a file can serve as a
 * reranker. AuxiliaryModels derives the reranker's id from its path but takes the embedding id as
 * the settings give it, while HasRerankerHeader decides from the file's header alone.
 */
#include "models/auxiliary_models.h"

#include <filesystem>

#include "models/model_catalogue.h"
#include "system/gguf.h"

namespace quenlo::models {

std::string RerankerModelID(std::string_view reranker_model_path) {
  if (reranker_model_path.empty()) return {};
  return DeriveModelName(std::filesystem::path(reranker_model_path).filename().string());
}

std::vector<AuxiliaryModel> AuxiliaryModels(const config::Config& config) {
  std::vector<AuxiliaryModel> models;
  // The test is on the derived id, so a path such as "-F32.gguf", which leaves no name, adds no
  // reranker.
  if (auto reranker = RerankerModelID(config.reranker_model_path); !reranker.empty()) {
    models.push_back({std::move(reranker), AuxiliaryRole::reranker});
  }
  if (!config.embedding_model.empty()) models.push_back({config.embedding_model, AuxiliaryRole::embedding});
  return models;
}

std::string_view RoleName(AuxiliaryRole role) { return role == AuxiliaryRole::reranker ? "reranker" : "embedding"; }

bool HasRerankerHeader(const std::filesystem::path& model_path) {
  // The engine's pooling types: 4 is rank, a score per query and passage.
  constexpr uint32_t kRankPooling = 4;
  auto header = system::ParseGGUFKV(model_path);
  if (!header) return false;
  for (const auto& [key, value] : *header) {
    if (key.ends_with(".classifier.output_labels")) return true;
    if (!key.ends_with(".pooling_type")) continue;
    // std::get_if matches only the exact type held, so a signed and an unsigned value each need
    // their own test.
    if (const auto* pooling = std::get_if<uint32_t>(&value); pooling && *pooling == kRankPooling) return true;
    if (const auto* pooling = std::get_if<int32_t>(&value); pooling && *pooling == static_cast<int32_t>(kRankPooling)) return true;
  }
  return false;
}

}  // namespace quenlo::models
