// The checks every write of vectors makes before it touches the store (internal to the vector
// store's files).
#pragma once

#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "common/error.h"
#include "rag/collection.h"

namespace quenlo::rag {

// The collection's dimension after this write (a dimension of 0 is fixed by the first vector),
// or the refusal of the first empty vector or the first of another length.
Result<int32_t> CheckDimensions(int32_t dim, size_t count, const auto& vector_at) {
  if (dim == 0 && count > 0) dim = static_cast<int32_t>(vector_at(0).size());
  for (size_t i = 0; i < count; ++i) {
    std::span<const double> vector = vector_at(i);
    if (vector.empty()) {
      return std::unexpected(Error(
          fmt::format("{}: vector at index {} is empty", kEmptyVector.name, i), &kEmptyVector));
    }
    if (vector.size() != static_cast<size_t>(dim)) {
      return std::unexpected(Error(fmt::format("{}: vector at index {} has dim {}, expected {}",
                                               kDimensionMismatch.name, i, vector.size(), dim),
                                   &kDimensionMismatch));
    }
  }
  return dim;
}

}  // namespace quenlo::rag
