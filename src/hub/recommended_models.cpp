/*
 * Turns the built-in JSON text into checked records. ParseRecommendedModels walks the "models"
 * list in order and has parseEntry validate each entry; the first fault ends the parse, so a
 * caller gets the complete list or an error. RecommendedModels does this once and keeps the result
 * for the life of the program.
 */
#include "hub/recommended_models.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"

namespace quenlo::hub {
namespace {

using Json = nlohmann::json;

// `index` counts from 0 but messages count from 1, so the first entry is reported as "recommended
// model 1".
Result<std::string> textMember(const Json& entry, const char* key, size_t index) {
  auto found = entry.find(key);
  if (found == entry.end() || !found->is_string() || found->get<std::string>().empty()) {
    return failf("recommended model {}: \"{}\" must be a non-empty text", index + 1, key);
  }
  return found->get<std::string>();
}

Result<RecommendedModel> parseEntry(const Json& entry, size_t index) {
  if (!entry.is_object()) return failf("recommended model {}: not an object", index + 1);
  RecommendedModel model;
  // Each row ties a JSON key to the member it fills, and a row here makes that text required. The
  // pointers lead into the local `model`, so they serve only within this call.
  const std::pair<const char*, std::string*> texts[] = {{"id", &model.id},
                                                        {"title", &model.title},
                                                        {"purpose", &model.purpose},
                                                        {"repository", &model.repository},
                                                        {"quantization", &model.quantization}};
  for (const auto& [key, member] : texts) {
    auto value = textMember(entry, key, index);
    if (!value) return std::unexpected(value.error());
    *member = std::move(*value);
  }
  if (model.repository.find('/') == std::string::npos) {
    return failf("recommended model {}: repository \"{}\" is not owner/name", index + 1, model.repository);
  }
  auto roleText = textMember(entry, "role", index);
  if (!roleText) return std::unexpected(roleText.error());
  auto role = parseRole(*roleText);
  if (!role) return wrap(role.error(), fmt::format("recommended model {}", index + 1));
  model.role = *role;
  auto memory = entry.find("memory_mb");
  // The type is tested before get, which would throw on a text. A value written as 2048.0 is a
  // floating-point number to the parser and is refused.
  if (memory == entry.end() || !memory->is_number_integer() || memory->get<int64_t>() <= 0) {
    return failf("recommended model {}: \"memory_mb\" must be a positive integer", index + 1);
  }
  model.memoryMB = memory->get<int64_t>();
  return model;
}

}  // namespace

std::string_view roleName(ModelRole role) {
  switch (role) {
    case ModelRole::chat: return "chat";
    case ModelRole::embedding: return "embedding";
    case ModelRole::reranker: return "reranker";
  }
  return "chat";
}

// Compares with roleName so that the spellings live in one place. The match is exact: "Chat" is
// refused. A new role has to be added to this list as well as to the switch above.
Result<ModelRole> parseRole(std::string_view name) {
  for (ModelRole role : {ModelRole::chat, ModelRole::embedding, ModelRole::reranker}) {
    if (roleName(role) == name) return role;
  }
  return failf("unknown model role \"{}\" (chat, embedding or reranker)", name);
}

Result<std::vector<RecommendedModel>> ParseRecommendedModels(std::string_view text) {
  const Json document = Json::parse(text, nullptr, false);
  if (!document.is_object() || !document.contains("models") || !document["models"].is_array()) {
    return fail("recommended models: expected an object with a \"models\" list");
  }
  std::vector<RecommendedModel> models;
  for (size_t i = 0; i < document["models"].size(); ++i) {
    auto model = parseEntry(document["models"][i], i);
    if (!model) return std::unexpected(model.error());
    // The later entry is the one reported: ids a, b, a fail at model 3.
    for (const auto& earlier : models) {
      if (earlier.id == model->id) return failf("recommended model {}: id \"{}\" is used twice", i + 1, model->id);
    }
    models.push_back(std::move(*model));
  }
  return models;
}

// The static is initialised on the first call, once even when threads race for it, and later calls
// return the same list, so the reference may be kept.
const std::vector<RecommendedModel>& RecommendedModels() {
  static const std::vector<RecommendedModel> models = [] {
    auto parsed = ParseRecommendedModels(recommendedModelsText());
    if (parsed) return std::move(*parsed);
    // The file is checked by the tests; a broken one offers nothing rather than stopping the program.
    log::error("[hub] the built-in list of recommended models is broken", {log::err(parsed.error())});
    return std::vector<RecommendedModel>{};
  }();
  return models;
}

}  // namespace quenlo::hub
