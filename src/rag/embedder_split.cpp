/*
 * Embeds texts through a caller-supplied send function and falls back to smaller requests when an
 * input is refused as too large. A refused batch is retried text by text; a text refused on its
 * own is cut according to the numbers in the refusal, and its pieces go back through
 * EmbedWithinMicroBatch, which may cut them again. This recursion ends because a cut must give at
 * least two non-empty pieces, each shorter than the text it came from. The piece vectors are
 * folded into one for the whole text.
 */
#include "rag/embedder_split.h"

#include <cmath>

#include <re2/re2.h>

#include "common/log.h"
#include "common/utf8.h"

namespace quenlo::rag {
namespace {

// How much shorter than the micro-batch a piece aims to be: token counts do not follow the
// text length exactly.
constexpr double kPieceMargin = 0.8;

// Where to cut near `target`: after the nearest blank in the preceding stretch of text, else
// at the character boundary at or before it.
size_t cut_point(std::string_view text, size_t from, size_t target) {
  // Only the last quarter of the stretch is searched: from 0 to a target of 100, the cuts 100 down
  // to 76 are tried. The blank stays with the earlier piece.
  const size_t window = (target - from) / 4;
  for (size_t at = target; at > target - window; --at) {
    if (text[at - 1] == ' ' || text[at - 1] == '\n' || text[at - 1] == '\t') return at;
  }
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to its first
  // byte. It can end up at `from`, which the caller takes as no cut.
  size_t at = target;
  while (at > from && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

bool is_blank(std::string_view piece) {
  return piece.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

Result<std::vector<double>> embed_in_pieces(const std::string& text, const TooLargeInput& refusal,
                                            const EmbedRequest& send) {
  // With 1000 tokens and a micro-batch of 512 the budget is 409.6, and 2.44 rounds up to 3 pieces.
  // The lower bound of 1.0 rules out a division by zero, and asking for at least 2 pieces makes
  // sure a cut is tried.
  const double budget = std::max(1.0, static_cast<double>(refusal.batch_size) * kPieceMargin);
  const auto wanted = static_cast<size_t>(std::ceil(static_cast<double>(refusal.tokens) / budget));
  const auto parts = SplitForEmbedding(text, std::max<size_t>(2, wanted));
  if (parts.size() < 2) {
    return std::unexpected(Error(fmt::format("an input of {} bytes cannot be cut further", text.size()), &kInputTooLarge));
  }
  log::info("[rag] embedding input exceeds the engine's micro-batch, embedding it in pieces",
            {{"tokens", refusal.tokens}, {"batch_size", refusal.batch_size}, {"bytes", text.size()},
             {"pieces", parts.size()}});
  const std::vector<std::string> pieces(parts.begin(), parts.end());
  auto vectors = EmbedWithinMicroBatch(pieces, send);
  if (!vectors) return std::unexpected(vectors.error());
  std::vector<size_t> weights;
  for (const auto& piece : pieces) weights.push_back(utf8::count_code_points(piece));
  return CombinePieceVectors(*vectors, weights);
}

// A text the engine refused on its own: in pieces, when the refusal says by how much.
Result<std::vector<double>> embed_refused(const std::string& text, const Error& refusal_error,
                                          const EmbedRequest& send) {
  const auto refusal = ParseTooLargeInput(refusal_error.message());
  if (!refusal) return std::unexpected(refusal_error);
  return embed_in_pieces(text, *refusal, send);
}

Result<std::vector<double>> embed_single(const std::string& text, const EmbedRequest& send) {
  auto vectors = send(std::span(&text, 1));
  if (!vectors) {
    if (!vectors.error().is(kInputTooLarge)) return std::unexpected(vectors.error());
    return embed_refused(text, vectors.error(), send);
  }
  if (vectors->size() != 1) return failf("embedding count mismatch: got {} vectors for 1 chunks", vectors->size());
  return std::move(vectors->front());
}

}  // namespace

std::optional<TooLargeInput> ParseTooLargeInput(std::string_view message) {
  static const RE2 pattern(R"(input \((\d+) tokens\) is too large to process.*current batch size: (\d+))");
  TooLargeInput input;
  if (!RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), pattern, &input.tokens,
                         &input.batch_size)) {
    return std::nullopt;
  }
  return input;
}

std::vector<std::string_view> SplitForEmbedding(std::string_view text, size_t pieces) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  // The share is worked out anew from what remains, so a cut moved back to a blank is evened out
  // over the later pieces. A skipped round still lowers `left`, which enlarges the next share: 2
  // bytes for 3 pieces give 0, then 1.
  for (size_t left = std::max<size_t>(pieces, 1); left > 1 && from < text.size(); --left) {
    const size_t target = from + (text.size() - from) / left;
    if (target <= from) continue;
    const size_t cut = cut_point(text, from, target);
    if (cut <= from) continue;
    if (!is_blank(text.substr(from, cut - from))) parts.push_back(text.substr(from, cut - from));
    from = cut;
  }
  if (from < text.size() && !is_blank(text.substr(from))) parts.push_back(text.substr(from));
  return parts;
}

std::vector<double> CombinePieceVectors(const Vectors& vectors, std::span<const size_t> weights) {
  std::vector<double> combined(vectors.empty() ? 0 : vectors.front().size(), 0.0);
  for (size_t i = 0; i < vectors.size(); ++i) {
    const double weight = i < weights.size() ? static_cast<double>(weights[i]) : 1.0;
    for (size_t d = 0; d < combined.size() && d < vectors[i].size(); ++d) combined[d] += weight * vectors[i][d];
  }
  // Dividing by the sum of the weights is not needed, as the scaling cancels it: (1, 0) and (0, 1)
  // weighted 3 and 4 give (3, 4), norm 5, and so (0.6, 0.8).
  double norm = 0;
  for (double value : combined) norm += value * value;
  norm = std::sqrt(norm);
  if (norm > 0) {
    for (double& value : combined) value /= norm;
  }
  return combined;
}

Result<Vectors> EmbedWithinMicroBatch(std::span<const std::string> texts, const EmbedRequest& send) {
  auto vectors = send(texts);
  if (vectors || !vectors.error().is(kInputTooLarge)) return vectors;
  // The refusal names one input; which one is unknown, so each text goes on its own.
  Vectors out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    // For a single text the refusal in hand already describes it, so it is cut at once instead of
    // being sent again.
    auto vector = texts.size() == 1 ? embed_refused(text, vectors.error(), send) : embed_single(text, send);
    if (!vector) return std::unexpected(vector.error());
    out.push_back(std::move(*vector));
  }
  return out;
}

}  // namespace quenlo::rag
