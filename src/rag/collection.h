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
// Replacing vectors: the document has no stored chunks (it was deleted meanwhile), or the
// chunks stored differ from those the new vectors were made for.
inline constexpr ErrorKind kDocumentNotStored{"document has no stored chunks"};
inline constexpr ErrorKind kChunksChanged{"stored chunks changed"};
inline constexpr ErrorKind kEmptyCollectionName{"collection name cannot be empty"};
inline constexpr ErrorKind kInvalidCollectionName{"collection name contains invalid characters"};
// A store key holds at most 511 bytes, and the longest ones are "chunkmeta:<name>:<chunk ID>"
// with chunk IDs of about 32 bytes: 100 characters of at most 4 bytes each always fit.
inline constexpr size_t kMaxCollectionNameChars = 100;
inline constexpr ErrorKind kCollectionNameTooLong{"collection name is longer than 100 characters"};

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
// kInvalidCollectionName (a name holding ":", "/" or "\"). The length is checked only when a
// collection is created, so one made before the limit stays usable.
Result<std::string> CheckCollectionName(std::string_view name);

}  // namespace quenlo::rag
