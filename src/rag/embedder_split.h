// Embedding inputs that the engine refuses as too large. A mean-pooled embedding input must fit
// the engine's micro-batch; when it does not, the engine answers "input (N tokens) is too large
// to process. increase the physical batch size (current batch size: B)". Such an input is cut
// into pieces at blanks, the pieces are embedded, and their vectors are averaged (weighted by
// piece length, which stands in for the token counts the mean pooling would have used) and
// scaled to unit length. Cosine search only sees the direction, which this keeps close to what
// the whole input would have given.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "rag/embedder.h"

namespace quenlo::rag {

// The kind of an embedding request the engine refused because an input exceeds its micro-batch.
inline constexpr ErrorKind kInputTooLarge{"embedding input too large for the engine's micro-batch"};

struct TooLargeInput {
  int64_t tokens = 0;
  int64_t batch_size = 0;
};

// The token count and micro-batch size named in the engine's refusal, when `message` holds it.
std::optional<TooLargeInput> ParseTooLargeInput(std::string_view message);

// `text` cut into `pieces` parts of about equal length, at a blank near each cut when there is
// one, never inside a character. Parts are views into `text`; blank parts are left out.
std::vector<std::string_view> SplitForEmbedding(std::string_view text, size_t pieces);

// The weighted mean of `vectors`, scaled to unit length (left as it is when its norm is 0).
std::vector<double> CombinePieceVectors(const Vectors& vectors, std::span<const size_t> weights);

// Sends one embeddings request; an input refused as too large comes back as kInputTooLarge.
using EmbedRequest = std::function<Result<Vectors>(std::span<const std::string> texts)>;

// Embeds `texts` with `send`; when the engine refuses the batch as too large, every text is
// embedded on its own and a text still refused is cut into pieces (again, while a piece can
// still be cut). Other errors are given back as they are.
Result<Vectors> EmbedWithinMicroBatch(std::span<const std::string> texts, const EmbedRequest& send);

}  // namespace quenlo::rag
