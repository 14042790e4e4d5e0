// Cutting a document's text into chunks small enough to embed and to quote in a prompt. The
// text is cut at the coarsest boundary that keeps a piece within the chunk size (blank lines,
// lines, sentences in Chinese or Latin punctuation, words), neighbouring pieces are packed
// together up to the size, and the end of each full chunk is repeated at the start of the
// next. Sizes are estimated tokens: 0.7 per character (code point), truncated.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::rag {

inline constexpr int kDefaultChunkSize = 512;
inline constexpr int kDefaultChunkOverlap = 64;

struct Chunk {
  std::string Content;
  std::map<std::string, std::string> Metadata;  // filled by ingestion
};

// Boundaries coarsest first: blank line, line, 。 . ！ ？ ； ; and the blank.
const std::vector<std::string>& DefaultSeparators();

// The token estimate of a text: code points × 0.7, truncated.
int EstimateTokens(std::string_view text);

// Chunking values as used: a size of 0 or less is 512, a negative overlap 64, an overlap not
// below the size becomes a quarter of it, and no separators mean the default list.
struct ChunkOptions {
  int chunk_size = kDefaultChunkSize;
  int overlap = kDefaultChunkOverlap;
  std::vector<std::string> separators;

  ChunkOptions sanitized() const;
};

// CR LF becomes LF (a lone CR stays), three or more LF become two, and the ends are trimmed.
void CleanText(std::string& text);

// Receives each chunk in document order; returning false stops the chunking.
using ChunkVisitor = std::function<bool(std::string chunk)>;

// Hands the chunks of `text`, already cleaned by CleanText, to `visit` one at a time, so a large
// document is never held twice. True when every chunk was visited.
bool ForEachChunk(std::string_view text, const ChunkOptions& options, const ChunkVisitor& visit);

// All chunks of `text` (empty metadata). An empty or blank text gives none.
std::vector<Chunk> ChunkDocument(std::string_view text, int chunk_size, int overlap,
                                 const std::vector<std::string>& separators);

}  // namespace quenlo::rag
