// Re-embedding in the store: a document's chunk texts read back in order, its vectors replaced
// in one step, and a whole collection moved to another dimension in one step. Texts, metadata,
// counts and the keyword index never change; a refused replacement changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vector_store_fixture.h"

namespace quenlo::rag {
namespace {

using ::testing::ElementsAre;
using testing::MakeChunk;
using testing::VectorStoreTest;

// Swaps vectors under a small two-dimensional collection and looks at the outcome from several
// sides: threshold search for the in-memory copy, raw entries for the stored one, hybrid search
// for the keyword index. Refused calls are compared with a snapshot of the raw entries taken
// beforehand. Successful ones are searched again after Reopen, when the answer has to come from
// storage. The closing test uses the plain store fixture, since it only reads chunk texts.
class ReplaceVectorsTest : public VectorStoreTest {
 protected:
  // Document "a" points one way, "b" the other; a search has loaded the in-memory copy, so
  // the replacements below must keep it in step with the stored vectors.
  void SetUp() override {
    // Must run first: it opens the store that Create and Add use.
    VectorStoreTest::SetUp();
    Create("kb");
    Add("kb", {MakeChunk("a_000000", {1, 0}, "apple pie"), MakeChunk("a_000001", {1, 0.1}, "apple tart"),
               MakeChunk("b_000000", {0, 1}, "banana")});
    ASSERT_TRUE(store().Search("kb", std::vector<double>{1, 0}, 10));
  }

  // The limit of 10 is above the number of stored chunks, so only min_score cuts the list. With
  // the starting vectors, {1, 0} scores 1 for a_000000, 1/sqrt(1.01) or about 0.995 for a_000001
  // and 0 for b_000000, so 0.9 separates the documents. A failed search is reported and then
  // yields an empty list.
  std::vector<std::string> Found(std::vector<double> query, double min_score = 0.9) {
    auto found = store().SearchWithThreshold("kb", query, 10, min_score);
    EXPECT_TRUE(found) << found.error().message();
    return Ids(found.value_or(std::vector<SearchResult>{}));
  }

  // The stored entries other than vectors.
  std::map<std::string, std::string> EntriesBesideVectors() {
    // The collection record stays in the result, so a test that changes the dimension has to take
    // it out before comparing.
    auto entries = RawEntries();
    std::erase_if(entries, [](const auto& entry) { return entry.first.starts_with("vector:"); });
    return entries;
  }

  std::vector<std::string> Keyword(const std::string& text) {
    // A zero vector has no direction to compare, which leaves the text to decide the hits. Its two
    // components fit the collection only while its dimension is 2.
    auto found = store().HybridSearch("kb", std::vector<double>{0, 0}, text, 10, 0.5);
    EXPECT_TRUE(found) << found.error().message();
    std::vector<std::string> ids;
    for (const auto& hit : found.value_or(std::vector<HybridSearchResult>{})) ids.push_back(hit.ID);
    return ids;
  }
};

TEST_F(ReplaceVectorsTest, ADocumentGetsNewVectorsAndKeepsEverythingElse) {
  const auto beside = EntriesBesideVectors();
  const std::vector<std::string> ids{"a_000000", "a_000001"};
  // Paired with ids by position: a_000001 gets {0.1, 1}.
  const std::vector<std::vector<double>> vectors{{0, 1}, {0.1, 1}};
  ASSERT_TRUE(store().ReplaceDocumentVectors("kb", "a", ids, vectors));

  // Both leaders score 1 and a_000001 about 0.995. Replacing keeps a_000000 in its place ahead of
  // b_000000, whereas adding a chunk again would move it to the end.
  EXPECT_THAT(Found({0, 1}), ElementsAre("a_000000", "b_000000", "a_000001"));  // a tie: the earlier entry first
  EXPECT_THAT(Found({1, 0}), ::testing::IsEmpty());
  EXPECT_EQ(EntriesBesideVectors(), beside);  // texts, metadata and the record with its count
  EXPECT_THAT(Keyword("apple"), ElementsAre("a_000000"));  // neighbours merged: a_000001 joined it

  Reopen();
  EXPECT_THAT(Found({0, 1}), ElementsAre("a_000000", "b_000000", "a_000001"));  // a tie: the earlier entry first
}

TEST_F(ReplaceVectorsTest, ARefusedDocumentReplacementChangesNothing) {
  struct Case {
    std::string label;
    std::string collection;
    std::string document;
    std::vector<std::string> ids;
    std::vector<std::vector<double>> vectors;
    const ErrorKind* error;
  };
  // The ids must be exactly the document's stored chunks, so one too few, one too many and one
  // from elsewhere all fail. The dimension cannot change here even when the new vectors agree with
  // each other, because document "b" keeps its two-dimensional ones.
  const Case cases[] = {
      {"another dimension", "kb", "a", {"a_000000", "a_000001"}, {{0, 1, 0}, {0, 1, 0}}, &kDimensionMismatch},
      {"an empty vector", "kb", "a", {"a_000000", "a_000001"}, {{0, 1}, {}}, &kEmptyVector},
      {"a chunk left out", "kb", "a", {"a_000000"}, {{0, 1}}, &kChunksChanged},
      {"a chunk not stored", "kb", "a", {"a_000000", "a_000001", "a_000002"}, {{0, 1}, {0, 1}, {0, 1}},
       &kChunksChanged},
      {"another document's chunk", "kb", "a", {"a_000000", "b_000000"}, {{0, 1}, {0, 1}}, &kChunksChanged},
      {"a deleted document", "kb", "gone", {"gone_000000"}, {{0, 1}}, &kDocumentNotStored},
      {"no such collection", "nope", "a", {"a_000000", "a_000001"}, {{0, 1}, {0, 1}}, &kCollectionNotFound},
  };
  const auto before = RawEntries();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto replaced = store().ReplaceDocumentVectors(c.collection, c.document, c.ids, c.vectors);
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(replaced.error().is(*c.error)) << replaced.error().message();
    EXPECT_EQ(RawEntries(), before);
    // The in-memory copy must be untouched as well, not just the stored entries.
    EXPECT_THAT(Found({1, 0}), ElementsAre("a_000000", "a_000001"));
  }
}

TEST_F(ReplaceVectorsTest, TheWholeCollectionMovesToAnotherDimensionAtOnce) {
  const auto beside = EntriesBesideVectors();
  // A document deleted while its new vectors were made: they are dropped, not stored.
  const std::vector<std::string> ids{"a_000000", "a_000001", "b_000000", "gone_000000"};
  // The vector for gone_000000 equals the first query below, so it would show up there with score
  // 1 if it were kept.
  const std::vector<std::vector<double>> vectors{{0, 0, 1}, {0, 0.1, 1}, {1, 0, 0}, {0, 0, 1}};
  ASSERT_TRUE(store().ReplaceAllVectors("kb", ids, vectors));

  // The dimension goes from 2 to 3 while the count stays 3, although four vectors were passed.
  EXPECT_THAT(*store().ListCollections(), ElementsAre(CollectionInfo{"kb", 3, 3}));
  EXPECT_THAT(Found({0, 0, 1}), ElementsAre("a_000000", "a_000001"));
  EXPECT_THAT(Found({1, 0, 0}), ElementsAre("b_000000"));
  auto old_query = store().Search("kb", std::vector<double>{1, 0}, 3);
  ASSERT_FALSE(old_query);
  EXPECT_TRUE(old_query.error().is(kDimensionMismatch));
  EXPECT_FALSE(RawEntries().contains("vector:kb:gone_000000"));
  auto beside_after = EntriesBesideVectors();
  // The record holds the dimension, which was meant to change; everything else must match.
  beside_after.erase("collection:kb");
  auto beside_before = beside;
  beside_before.erase("collection:kb");
  EXPECT_EQ(beside_after, beside_before);

  Reopen();
  EXPECT_THAT(Found({0, 0, 1}), ElementsAre("a_000000", "a_000001"));
}

TEST_F(ReplaceVectorsTest, MovingTheCollectionIsRefusedWhenAStoredChunkHasNoNewVector) {
  const auto before = RawEntries();
  const std::vector<std::string> ids{"a_000000", "a_000001"};  // b_000000 was added meanwhile
  const std::vector<std::vector<double>> vectors{{0, 0, 1}, {0, 0.1, 1}};
  // A surplus id is dropped, but a missing one refuses the whole move: b_000000 would otherwise be
  // left with two components in a collection of dimension 3.
  auto replaced = store().ReplaceAllVectors("kb", ids, vectors);
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(replaced.error().is(kChunksChanged));
  EXPECT_THAT(replaced.error().message(), ::testing::HasSubstr("\"b_000000\""));
  EXPECT_EQ(RawEntries(), before);
  EXPECT_THAT(Found({1, 0}), ElementsAre("a_000000", "a_000001"));

  // The ids still lack b_000000, yet the error is about the dimension, so unequal lengths are
  // reported ahead of missing chunks.
  const std::vector<std::vector<double>> mixed{{0, 0, 1}, {0, 1}};
  auto two_lengths = store().ReplaceAllVectors("kb", ids, mixed);
  ASSERT_FALSE(two_lengths);
  EXPECT_TRUE(two_lengths.error().is(kDimensionMismatch));
  EXPECT_EQ(RawEntries(), before);
}

TEST_F(VectorStoreTest, ADocumentsChunksAreReadInChunkOrderAndOnlyItsOwn) {
  Create("kb");
  // Added out of order, and with a document whose id begins with "doc_1", so neither insertion
  // order nor a bare id prefix gives the right answer.
  Add("kb", {MakeChunk("doc_1_000010", {1, 0}, "eleventh"), MakeChunk("doc_1_000002", {1, 0}, "third"),
             MakeChunk("doc_12_000000", {1, 0}, "other document")});
  auto chunks = store().DocumentChunks("kb", "doc_1");
  ASSERT_TRUE(chunks) << chunks.error().message();
  std::vector<std::pair<std::string, std::string>> read;
  for (const auto& chunk : *chunks) read.emplace_back(chunk.ID, chunk.Text);
  EXPECT_THAT(read, ElementsAre(std::pair<std::string, std::string>{"doc_1_000002", "third"},
                                std::pair<std::string, std::string>{"doc_1_000010", "eleventh"}));
  // An unknown document reads as an empty list, while replacing its vectors is an error.
  EXPECT_THAT(*store().DocumentChunks("kb", "gone"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quenlo::rag
