/*
 * Splits text at one separator, packs the trimmed pieces into a buffer and hands the buffer to a
 * visitor when the next piece would overfill it. A piece too large by itself goes through the same
 * loop again with the remaining, finer separators. Option values are sanitized before packing
 * starts, and a visitor's refusal travels up through every level of the recursion. The
 * vector-returning function cleans a copy of the text first and collects the chunks through such a
 * visitor.
 */
#include "rag/chunker.h"

#include <algorithm>
#include <span>

#include "common/utf8.h"
#include "pdfutil/text_lines.h"

namespace quenlo::rag {
namespace {

// Truncation applies to each count separately: two pieces of 5 code points estimate to 3 each, but
// 10 together to 7.
int estimate_from_count(size_t code_points) { return static_cast<int>(static_cast<double>(code_points) * 0.7); }

// The last `n` of the `total` code points of `text`, counted as count_code_points counts
// them (a byte that is not UTF-8 is one).
std::string_view last_code_points(std::string_view text, size_t total, size_t n) {
  size_t start = 0;
  for (size_t skip = total > n ? total - n : 0; skip > 0 && start < text.size(); --skip) {
    // A byte that starts no valid sequence has length 0; stepping at least 1 keeps the loop moving
    // and agrees with `total`.
    start += std::max<size_t>(1, utf8::valid_sequence_length(text.substr(start)));
  }
  return text.substr(start);
}

// The packing loop of one separator level. The buffer's code-point count is kept as it grows,
// which gives the same estimate as counting the whole buffer again for every piece.
class Packer {
 public:
  // Options and visitor are held by reference and must outlive the packer. The overlap is turned
  // back from tokens into code points: 64 / 0.7 gives 91.
  Packer(const ChunkOptions& options, const ChunkVisitor& visit)
      : options_(options), visit_(visit),
        overlap_code_points_(static_cast<size_t>(static_cast<double>(options.overlap) / 0.7)) {}

  // `separators` must not be empty. Each recursion drops the first one, so the depth is bounded by
  // the list's length.
  bool chunk(std::string_view text, std::span<const std::string> separators) const {
    const std::string_view separator = separators.front();
    const auto finer = separators.subspan(1);
    const size_t separator_code_points = utf8::count_code_points(separator);
    Buffer buffer;
    for (size_t start = 0; start <= text.size();) {
      size_t end = text.find(separator, start);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view piece = pdfutil::trim_space(text.substr(start, end - start));
      // Without a further separator `end` is the text's size, and the extra 1 ends the loop after
      // this last piece.
      start = end + (end == text.size() ? 1 : separator.size());
      if (piece.empty()) continue;

      const size_t piece_code_points = utf8::count_code_points(piece);
      // With a chunk size of 10, a buffer of 10 code points (7) and a piece of 6 (4) make 11, so
      // the buffer goes out first. The separator between them is not counted.
      if (!buffer.text.empty() &&
          estimate_from_count(buffer.code_points) + estimate_from_count(piece_code_points) > options_.chunk_size) {
        // Passed as a copy, because the tail of the buffer is still needed for the overlap.
        if (!visit_(buffer.text)) return false;
        buffer.keep_tail(overlap_code_points_);
      }
      // With no finer separator left, an oversized piece is taken whole, so a chunk can exceed the
      // size.
      if (estimate_from_count(piece_code_points) <= options_.chunk_size || finer.empty()) {
        // The separator returns only between packed pieces, including between an overlap tail and
        // the piece after it; one at a chunk's end is dropped.
        if (!buffer.text.empty()) buffer.append(separator, separator_code_points);
        buffer.append(piece, piece_code_points);
        continue;
      }
      // The piece alone is too large: cut it at the next finer boundary; no overlap carries
      // into or out of those chunks.
      if (!buffer.text.empty() && !visit_(std::move(buffer.text))) return false;
      buffer = {};
      if (!chunk(piece, finer)) return false;
    }
    return buffer.text.empty() || visit_(std::move(buffer.text));
  }

 private:
  struct Buffer {
    std::string text;
    size_t code_points = 0;

    void append(std::string_view part, size_t part_code_points) {
      text += part;
      code_points += part_code_points;
    }
    void keep_tail(size_t n) {
      if (code_points <= n) return;
      text = std::string(last_code_points(text, code_points, n));
      code_points = n;
    }
  };

  const ChunkOptions& options_;
  const ChunkVisitor& visit_;
  size_t overlap_code_points_;
};

}  // namespace

const std::vector<std::string>& DefaultSeparators() {
  static const std::vector<std::string> separators = {"\n\n", "\n", "。", ".", "！", "？", "；", ";", " "};
  return separators;
}

int EstimateTokens(std::string_view text) { return estimate_from_count(utf8::count_code_points(text)); }

ChunkOptions ChunkOptions::sanitized() const {
  ChunkOptions out = *this;
  if (out.chunk_size <= 0) out.chunk_size = kDefaultChunkSize;
  if (out.overlap < 0) out.overlap = kDefaultChunkOverlap;
  if (out.separators.empty()) out.separators = DefaultSeparators();
  // Must come last, since it compares values already defaulted: size 50 with overlap -1 first
  // becomes 64, then 12.
  if (out.overlap >= out.chunk_size) out.overlap = out.chunk_size / 4;
  return out;
}

void CleanText(std::string& text) {
  size_t kept = 0;
  size_t line_feeds = 0;  // in the run just kept
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Skipped before the run is counted, so CR LF pairs form one run of line feeds; a lone CR
    // breaks the run.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    line_feeds = c == '\n' ? line_feeds + 1 : 0;
    if (line_feeds > 2) continue;
    text[kept++] = c;
  }
  text.resize(kept);
  const std::string_view trimmed = pdfutil::trim_space(text);
  // `trimmed` points into `text`, so the offset is taken before the string changes. For "  ab "
  // the head is 2: the text is cut to 4 bytes, then loses its first 2. An all-blank text ends up
  // empty.
  const size_t head = static_cast<size_t>(trimmed.data() - text.data());
  text.resize(head + trimmed.size());
  text.erase(0, head);
}

bool ForEachChunk(std::string_view text, const ChunkOptions& options, const ChunkVisitor& visit) {
  const ChunkOptions used = options.sanitized();
  return text.empty() || Packer(used, visit).chunk(text, used.separators);
}

std::vector<Chunk> ChunkDocument(std::string_view text, int chunk_size, int overlap,
                                 const std::vector<std::string>& separators) {
  std::vector<Chunk> chunks;
  std::string cleaned(text);
  CleanText(cleaned);
  ForEachChunk(cleaned, {chunk_size, overlap, separators}, [&](std::string content) {
    chunks.push_back({std::move(content), {}});
    return true;
  });
  return chunks;
}

}  // namespace quenlo::rag
