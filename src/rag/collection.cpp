// Collection names and the collection summary's JSON form.
#include "rag/collection.h"

namespace quenlo::rag {

void to_json(nlohmann::ordered_json& out, const CollectionInfo& info) {
  out = {{"name", info.Name}, {"dim", info.Dim}, {"vector_count", info.VectorCount}};
}

void to_json(nlohmann::json& out, const CollectionInfo& info) {
  out = {{"name", info.Name}, {"dim", info.Dim}, {"vector_count", info.VectorCount}};
}

Result<std::string> CheckCollectionName(std::string_view name) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  size_t first = name.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return fail(kEmptyCollectionName);
  name = name.substr(first, name.find_last_not_of(kBlank) - first + 1);
  if (name.find_first_of(":/\\") != std::string_view::npos) return fail(kInvalidCollectionName);
  return std::string(name);
}

}  // namespace quenlo::rag
