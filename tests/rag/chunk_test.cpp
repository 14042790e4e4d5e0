// Chunking: boundaries coarsest first, packing up to the size in estimated tokens, and the
// overlap carried between chunks, in Latin and Chinese text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/utf8.h"
#include "rag/chunker.h"

namespace quenlo::rag {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> contents(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& chunk : chunks) out.push_back(chunk.Content);
  return out;
}

std::vector<std::string> chunk(std::string_view text, int size = 512, int overlap = 64) {
  return contents(ChunkDocument(text, size, overlap, {}));
}

// `count` copies of `unit`, e.g. repeat("ab", 3) = "ababab".
std::string repeat(std::string_view unit, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// The last `n` code points of `text`.
std::string tail(const std::string& text, size_t n) {
  size_t at = 0;
  // Steps over the leading characters by their byte lengths, so the cut falls between characters:
  // for six Chinese characters and n = 2 it skips four, or 12 bytes. `n` must not exceed the
  // number of characters, or the unsigned subtraction wraps round.
  for (size_t skip = utf8::count_code_points(text) - n; skip > 0; --skip) {
    at += utf8::valid_sequence_length(std::string_view(text).substr(at));
  }
  return text.substr(at);
}

TEST(ChunkDocument, GivesNothingForBlankText) {
  EXPECT_TRUE(chunk("").empty());
  EXPECT_TRUE(chunk(" \n\n \r\n\t \n").empty());
}

TEST(ChunkDocument, PacksShortParagraphsIntoOneChunk) {
  // Blanks around a paragraph go, and a run of blank lines, Windows breaks included, becomes a
  // single paragraph break.
  EXPECT_THAT(chunk("  First paragraph.  \n\nSecond one.\r\n\r\n\r\n\r\nThird\n"),
              ElementsAre("First paragraph.\n\nSecond one.\n\nThird"));
}

TEST(ChunkDocument, CarriesTheLastCharactersOfAFullChunkIntoTheNext) {
  // Each paragraph is 400 characters, about 280 tokens. Two joined make 802 characters, about 561
  // tokens, over the 512 allowed, so each paragraph gets its own chunk.
  const std::string a = "A" + repeat("a", 399), b = "B" + repeat("b", 399), c = "C" + repeat("c", 399);
  const auto chunks = chunk(a + "\n\n" + b + "\n\n" + c);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], a);
  EXPECT_EQ(chunks[1], tail(a, 91) + "\n\n" + b);  // 64 / 0.7 = 91 characters
  EXPECT_EQ(chunks[2], tail(chunks[1], 91) + "\n\n" + c);
}

TEST(ChunkDocument, CutsLongParagraphsAtSentencesAndDropsTheBoundaryAtCuts) {
  const struct {
    const char* label;
    std::string sentence;  // ends with its separator
    std::string separator;
  } cases[] = {
      {"Chinese full stops", repeat("知识库", 10) + "。", "。"},
      {"Latin full stops", "The quick brown fox jumps over the lazy dog again." , "."},
  };
  for (const auto& c : cases) {
    // Repeats the sentence past 2000 characters, about 1400 tokens, which needs more than two
    // chunks. The Chinese sentence has 31 characters, so it is repeated 64 + 1 times.
    const std::string text = repeat(c.sentence, 2000 / utf8::count_code_points(c.sentence) + 1);
    const auto chunks = chunk(text);
    ASSERT_GT(chunks.size(), 2u) << c.label;
    for (size_t i = 0; i < chunks.size(); ++i) {
      // The carried overlap may come on top of the chunk size, hence the sum as the bound.
      EXPECT_LE(EstimateTokens(chunks[i]), 512 + 64) << c.label << " chunk " << i;
      EXPECT_FALSE(std::string_view(chunks[i]).ends_with(c.separator)) << c.label << " chunk " << i;
      if (i > 0) {
        // The prefix is measured in bytes of the tail, since 91 characters are 273 bytes in the
        // Chinese case but 91 in the Latin one.
        EXPECT_EQ(chunks[i].substr(0, tail(chunks[i - 1], 91).size()), tail(chunks[i - 1], 91)) << c.label;
      }
    }
  }
}

TEST(ChunkDocument, EstimatesTokensFromCodePoints) {
  // The estimate is 0.7 per character, rounded down: 733 gives 513.1 and 2 gives 1.4. The Chinese
  // case shows that characters are counted, not their three bytes each.
  EXPECT_EQ(EstimateTokens(repeat("a", 732)), 512);  // 512.4
  EXPECT_EQ(EstimateTokens(repeat("字", 733)), 513);
  EXPECT_EQ(EstimateTokens("ab"), 1);
  EXPECT_EQ(chunk(repeat("字", 732)).size(), 1u);
}

TEST(ChunkDocument, MakesAChunkLargerThanTheSizeForOneOverlongWord) {
  const std::string word = repeat("x", 800);
  // The word is about 560 tokens against a size of 100 and has no boundary inside, so it stays
  // whole. Its neighbours are not packed with it, and with overlap 0 nothing is carried.
  EXPECT_THAT(chunk("tiny " + word + " end", 100, 0), ElementsAre("tiny", word, "end"));
}

TEST(ChunkDocument, EmitsTheCarriedTailBeforeCuttingALargePiece) {
  // Two lines: a short one, then one too large for a chunk with blanks inside.
  const std::string small = repeat("s", 60);
  // At 0.7 per character this is 112 tokens, over the size of 100, while the short line is 42 and
  // fits.
  const std::string large = repeat("w ", 80);  // 160 characters → split at blanks
  const auto chunks = chunk(small + "\n" + large, 100, 20);
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], small);
  EXPECT_EQ(chunks[1], small.substr(small.size() - 28));  // 20 / 0.7 = 28 characters, alone
  EXPECT_EQ(chunks[2].substr(0, 2), "w ");               // the large piece starts afresh
}

TEST(ChunkOptions, SanitizesSizesAndSeparators) {
  const struct {
    int size, overlap, want_size, want_overlap;
  } cases[] = {{0, -1, 512, 64}, {100, 200, 100, 25}, {100, 100, 100, 25}, {300, 0, 300, 0}, {-5, 600, 512, 128}};
  for (const auto& c : cases) {
    const ChunkOptions used = ChunkOptions{c.size, c.overlap, {}}.sanitized();
    EXPECT_EQ(used.chunk_size, c.want_size) << c.size << "/" << c.overlap;
    EXPECT_EQ(used.overlap, c.want_overlap) << c.size << "/" << c.overlap;
    EXPECT_EQ(used.separators, DefaultSeparators());
  }
  EXPECT_EQ(DefaultSeparators().size(), 9u);
}

TEST(CleanText, JoinsWindowsBreaksAndLimitsBlankLines) {
  // Covers a lone carriage return, which is kept, five line breaks, which shrink to two, and an
  // ideographic space at the end, which is trimmed like an ordinary one.
  std::string text = "\n  a\r\nb\rc\n\n\n\n\nd \u3000";
  CleanText(text);
  EXPECT_EQ(text, "a\nb\rc\n\nd");
}

}  // namespace
}  // namespace quenlo::rag
