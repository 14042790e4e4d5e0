// Knowledge-base collections: the errors callers recognise by identity (through any wrapping,
// with Error::is), the summary shown to the user, and the rules for collection names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace quenlo::rag {

inline constexpr ErrorKind kCollectionExists{"collection already exists"};
inline constexpr ErrorKind kCollectionNotFound{"collection not found"};
inline constexpr ErrorKind kDimensionMismatch{
    "vector dimension does not match collection dimension"};
inline constexpr ErrorKind kEmptyVector{"vector is empty"};
inline constexpr ErrorKind kEmptyCollectionName{"collection name cannot be empty"};
inline constexpr ErrorKind kInvalidCollectionName{"collection name contains invalid characters"};

// One knowledge base as listed to the user. JSON keys: name, dim, vector_count.
struct CollectionInfo {
  std::string Name;
  int32_t Dim = 0;  // 0 until the first vectors fix it
  int64_t VectorCount = 0;
  friend bool operator==(const CollectionInfo&, const CollectionInfo&) = default;
};

void to_json(nlohmann::ordered_json& out, const CollectionInfo& info);
void to_json(nlohmann::json& out, const CollectionInfo& info);

// The name with surrounding white space removed, or kEmptyCollectionName /
// kInvalidCollectionName (a name holding ":", "/" or "\").
Result<std::string> CheckCollectionName(std::string_view name);

}  // namespace quenlo::rag
