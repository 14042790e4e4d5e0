// Reciprocal-rank fusion of vector and keyword hits, and the merging of neighbouring chunks.
#include "rag/hybrid_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vector_store_fixture.h"

namespace quenlo::rag {
namespace {

using ::testing::IsEmpty;
using testing::MakeChunk;
using testing::VectorStoreTest;

// Document IDs may hold underscores themselves, so only the last one separates the index:
// "doc_17_000042" gives "doc_17" and 42. The index is read from the leading digits and is 0 when
// there are none; an ID without an underscore is wholly the document's.
TEST(ParseChunkID, SplitsAtTheLastUnderscore) {
  struct Case {
    std::string id;
    std::string doc;
    int64_t idx;
  };
  const Case cases[] = {
      {"doc_17_000042", "doc_17", 42},
      {"plain", "plain", 0},
      {"a_", "a", 0},
      {"a_12x", "a", 12},
      {"_5", "", 5},
      {"a_b", "a", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ChunkInfo info = ParseChunkID(c.id);
    EXPECT_EQ(info.docID, c.doc);
    EXPECT_EQ(info.chunkIdx, c.idx);
  }
}

// Builds a ranked list with scores 0.5, 0.25, 0.125 and so on, and with the text "t" plus the ID,
// so that a merged text shows which results went into it and in which order.
std::vector<HybridSearchResult> Ranked(std::initializer_list<std::string> ids) {
  std::vector<HybridSearchResult> results;
  double score = 1;
  for (const auto& id : ids) results.push_back({id, score /= 2, 0, 0, "t" + id, {}});
  return results;
}

std::vector<std::string> Texts(const std::vector<HybridSearchResult>& results) {
  std::vector<std::string> texts;
  for (const auto& r : results) texts.push_back(r.ChunkContent);
  return texts;
}

// A merged result keeps the ID of its first chunk. That is why the chain d_3, d_4, d_5 stops after
// one step: d_5 is compared with d_3, whose next chunk is d_4, and so stays apart. Order matters
// too, since d_4 ranked ahead of d_3 is not joined.
TEST(MergeAdjacentChunks, JoinsOnlyTheNextChunkOfTheNearestEarlierResult) {
  struct Case {
    std::string name;
    std::vector<HybridSearchResult> ranked;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"next chunk joins", Ranked({"d_3", "d_4"}), {"td_3\ntd_4"}},
      {"previous chunk does not", Ranked({"d_4", "d_3"}), {"td_4", "td_3"}},
      {"a chain merges its second only", Ranked({"d_3", "d_4", "d_5"}), {"td_3\ntd_4", "td_5"}},
      {"other documents stay apart", Ranked({"d_3", "e_4"}), {"td_3", "te_4"}},
      {"no document ID, no merge", Ranked({"_3", "_4"}), {"t_3", "t_4"}},
      {"only the nearest is compared", Ranked({"d_3", "e_1", "d_4"}), {"td_3", "te_1", "td_4"}},
      {"one result", Ranked({"d_3"}), {"td_3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Texts(MergeAdjacentChunks(c.ranked)), c.texts);
  }
  auto merged = MergeAdjacentChunks(Ranked({"d_3", "d_4"}));
  // The absorbed chunk adds half of its own score: 0.5 + 0.5 * 0.25 = 0.625.
  EXPECT_DOUBLE_EQ(merged[0].Score, 0.5 + 0.5 * 0.25);
}

class HybridSearchTest : public VectorStoreTest {
 protected:
  std::vector<HybridSearchResult> Hybrid(const std::string& collection, std::vector<double> query,
                                         const std::string& text, int k, double min_score) {
    auto results = store().HybridSearch(collection, query, text, k, min_score);
    // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
    // value. After a failure the caller goes on with an empty list.
    EXPECT_TRUE(results) << results.error().message();
    return results.value_or(std::vector<HybridSearchResult>{});
  }
  static std::vector<std::string> IDs(const std::vector<HybridSearchResult>& results) {
    std::vector<std::string> ids;
    for (const auto& r : results) ids.push_back(r.ID);
    return ids;
  }
};

// The fused score depends on ranks alone: a hit at rank r adds 1 / (60 + r) for each side that
// found it. First place on both sides therefore gives 1/61 + 1/61, about 0.033, whatever the raw
// vector and keyword scores are. Those are still reported next to it.
TEST_F(HybridSearchTest, FirstOnBothSidesScoresTwoSixtyFirsts) {
  Create("kb");
  Add("kb", {MakeChunk("a_000000", {1, 0}, "apple"), MakeChunk("b_000000", {0, 1}, "banana")});
  auto results = Hybrid("kb", {1, 0}, "apple", 1, 0.5);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].ID, "a_000000");
  EXPECT_DOUBLE_EQ(results[0].Score, 2.0 / 61);
  EXPECT_NEAR(results[0].VectorScore, 1, 1e-9);
  EXPECT_GT(results[0].BM25Score, 0);
  EXPECT_EQ(results[0].ChunkContent, "apple");
}

TEST_F(HybridSearchTest, KeywordHitsJoinWithTheirTextAndWeakOnesAreCut) {
  Create("kb");
  std::vector<ChunkRecord> chunks{MakeChunk("v_000000", {1, 0}, "vector side only"),
                                  MakeChunk("s_000000", {0, 1}, "kiwi")};
  // "apple" is everywhere, so its weight is far below a tenth of the rare "kiwi".
  for (int i = 0; i < 20; ++i) {
    // These vectors are at right angles to the query and miss the minimum score of 0.5, so the
    // chunks could enter the result only through their keyword.
    chunks.push_back(MakeChunk(fmt::format("w{}_000000", i), {0, 1}, "apple pie"));
  }
  Add("kb", chunks);

  auto results = Hybrid("kb", {1, 0}, "kiwi apple", 5, 0.5);
  // Each of the two is first on one side only, so both score 1/61; at this tie the vector hit
  // comes first.
  ASSERT_EQ(IDs(results), (std::vector<std::string>{"v_000000", "s_000000"}));
  EXPECT_DOUBLE_EQ(results[1].Score, 1.0 / 61);
  EXPECT_EQ(results[1].VectorScore, 0);
  EXPECT_GT(results[1].BM25Score, 0);
  EXPECT_EQ(results[1].ChunkContent, "kiwi");
  // A chunk found by keyword alone must still carry its stored metadata, just as a vector hit
  // would.
  EXPECT_EQ(results[1].Metadata.at("doc_id"), "s");

  // A query without tokens leaves the vector hits alone.
  EXPECT_EQ(IDs(Hybrid("kb", {1, 0}, "?!", 5, 0.5)), (std::vector<std::string>{"v_000000"}));
}

TEST_F(HybridSearchTest, KeywordHitsOfOtherCollectionsOrDeletedDocumentsNeverShow) {
  Create("kb");
  Create("kb2");
  Add("kb", {MakeChunk("a_000000", {1, 0}, "apple")});
  // Stronger matches elsewhere must not crowd this collection's hit out of the 2k places.
  Add("kb2",
      {MakeChunk("a_000001", {1, 0}, "apple apple"), MakeChunk("b_000000", {1, 0}, "apple apple"),
       MakeChunk("c_000000", {1, 0}, "apple apple")});
  // The query vector is at right angles to the stored one, so the hit can come from the keyword
  // side only. With k = 1 that side has 2 places, and the three stronger matches of "kb2" would
  // fill both if they were counted before the collection was filtered.
  EXPECT_EQ(IDs(Hybrid("kb", {0, 1}, "apple", 1, 0.5)), (std::vector<std::string>{"a_000000"}));

  ASSERT_TRUE(store().DeleteDocument("kb", "a"));
  EXPECT_THAT(Hybrid("kb", {0, 1}, "apple", 1, 0.5), IsEmpty());
  ASSERT_TRUE(store().DeleteCollection("kb2"));
  // Stores a chunk under an ID that the deleted "kb2" also used, but with other text. A keyword
  // entry left over from "kb2" would now resolve to this chunk and show up for "apple".
  Add("kb", {MakeChunk("c_000000", {0, 1}, "pear")});
  EXPECT_THAT(Hybrid("kb", {1, 0}, "apple", 3, 0.5), IsEmpty());
}

// With a keyword hit the vector side's error is dropped and the search succeeds. When the keyword
// finds nothing either, that error is returned with its kind intact, so callers can tell a wrong
// dimension from a missing collection.
TEST_F(HybridSearchTest, AFailedVectorSideCountsOnlyWithoutKeywordHits) {
  Create("kb");
  Add("kb", {MakeChunk("a_000000", {1, 0}, "apple")});
  // A query embedded by another model: wrong dimension.
  EXPECT_EQ(IDs(Hybrid("kb", {1, 0, 0}, "apple", 3, 0.3)), (std::vector<std::string>{"a_000000"}));
  auto failed = store().HybridSearch("kb", std::vector<double>{1, 0, 0}, "zebra", 3, 0.3);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(kDimensionMismatch));
  auto missing = store().HybridSearch("nope", std::vector<double>{1, 0}, "apple", 3, 0.3);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kCollectionNotFound));
}

TEST_F(HybridSearchTest, NeighboursMergeAndTheListIsCutToK) {
  Create("kb");
  Add("kb", {MakeChunk("m_000003", {1, 0}, "three"), MakeChunk("m_000004", {1, 0.1}, "four"),
             MakeChunk("n_000000", {1, 0.3}), MakeChunk("o_000000", {1, 0.5}),
             MakeChunk("p_000000", {1, 0.7}), MakeChunk("q_000000", {1, 1})});
  // The empty text leaves vector ranks alone to decide. Merging has to come before the cut to k:
  // cutting first would keep m_000003, m_000004 and n_000000, and joining the first two would then
  // leave two results instead of three.
  auto results = Hybrid("kb", {1, 0}, "", 3, 0);
  ASSERT_EQ(IDs(results), (std::vector<std::string>{"m_000003", "n_000000", "o_000000"}));
  EXPECT_EQ(results[0].ChunkContent, "three\nfour");
  // m_000004 was second and gives half its score: 1/61 + 0.5/62, about 0.0245.
  EXPECT_DOUBLE_EQ(results[0].Score, 1.0 / 61 + 0.5 / 62);
}

TEST_F(HybridSearchTest, SkippedDocumentsAreFoundByKeywordOnly) {
  Create("kb");
  // "s" points exactly at the query but its vectors came from another model; "s_1" is another
  // document whose ID only begins with the skipped one.
  Add("kb", {MakeChunk("s_000000", {1, 0}, "kiwi"), MakeChunk("s_1_000000", {1, 0.05}, "plum"),
             MakeChunk("f_000000", {1, 0.1}, "fig"), MakeChunk("g_000000", {1, 0.2}, "grape")});
  struct Case {
    std::string label;
    std::string text;
    DocumentIDs skip;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"nothing skipped", "", {}, {"s_000000", "s_1_000000"}},
      {"a document that is not stored", "", {"gone"}, {"s_000000", "s_1_000000"}},
      // The skipped chunk leaves its vector place to the next one instead of taking it.
      {"skipped", "", {"s"}, {"s_1_000000", "f_000000"}},
      {"skipped but a keyword hit", "kiwi", {"s"}, {"s_1_000000", "s_000000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Called on the store directly because the Hybrid helper takes no skip set. With k = 2 the
    // skipped "s" is first by keyword and "s_1" first by vector, 1/61 each, which pushes "f" at
    // 1/62 off the list.
    auto results = store().HybridSearch("kb", std::vector<double>{1, 0}, c.text, 2, 0.5, c.skip);
    ASSERT_TRUE(results) << results.error().message();
    EXPECT_EQ(IDs(*results), c.ids);
    for (const auto& hit : *results) {
      // The skipped document may return through its keyword, but then without a vector score, as
      // its vectors cannot be compared with the query's.
      if (hit.ID == "s_000000") EXPECT_EQ(hit.VectorScore > 0, c.skip.empty() || !c.skip.contains("s"));
    }
  }
}

}  // namespace
}  // namespace quenlo::rag
