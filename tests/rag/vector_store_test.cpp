// Collections, additions, exact search and deletion of the vector store.
#include "rag/vector_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "support/log_capture.h"
#include "vector_store_fixture.h"

namespace quenlo::rag {
namespace {

using ::testing::ElementsAre;
using testing::MakeChunk;
using testing::VectorStoreTest;

struct NameCase {
  std::string given;
  const ErrorKind* error;  // null: accepted (the stored names are checked below)
};

TEST_F(VectorStoreTest, CreateCollectionChecksAndTrimsNames) {
  const NameCase cases[] = {
      {"  notes \t", nullptr},
      {"\u3000项目 资料\u00a0", nullptr},  // full-width and no-break spaces are trimmed too
      {"", &kEmptyCollectionName},
      {" \n ", &kEmptyCollectionName},
      {"a:b", &kInvalidCollectionName},
      {"a/b", &kInvalidCollectionName},
      {"a\\b", &kInvalidCollectionName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // All cases share one store, so the listing at the end shows exactly the names that were
    // accepted.
    auto created = store().CreateCollection(c.given, 0);
    if (c.error) {
      ASSERT_FALSE(created);
      EXPECT_TRUE(created.error().is(*c.error));
      // A refused name gives the bare name of the error kind as its message, with no context
      // around it.
      EXPECT_EQ(created.error().message(), c.error->name);
    } else {
      ASSERT_TRUE(created) << created.error().message();
    }
  }
  // The names are stored trimmed, while the space inside the second one stays.
  auto listed = store().ListCollections();
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed,
              ElementsAre(CollectionInfo{"notes", 0, 0}, CollectionInfo{"项目 资料", 0, 0}));
}

TEST_F(VectorStoreTest, SecondCreationKeepsTheIdentityThroughWrapping) {
  Create("kb");
  // The name is trimmed before it is looked up, so \" kb \" meets the existing \"kb\", and the
  // message quotes the trimmed form. The other dimension makes no difference.
  auto again = store().CreateCollection(" kb ", 4);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kCollectionExists));
  EXPECT_EQ(again.error().message(), "create collection \"kb\": collection already exists");
  // Wrapping adds context to the error but must leave its kind recognisable to callers further up.
  auto wrapped = again.error().wrap("create knowledge base");
  EXPECT_TRUE(wrapped.is(kCollectionExists));
}

TEST_F(VectorStoreTest, FirstVectorsFixTheDimension) {
  Create("kb", 0);
  Add("kb", {MakeChunk("d_000000", {1, 0, 0})});
  std::vector<std::string> ids{"d_000001", "d_000002"};
  // The first vector fits and the second does not, so a store that wrote as it checked would leave
  // d_000001 behind. The index in the message counts from 0 within the call.
  std::vector<std::vector<double>> vectors{{0, 1, 0}, {1, 2}};
  auto refused = store().AddVectors("kb", ids, vectors);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kDimensionMismatch));
  EXPECT_EQ(refused.error().message(),
            "vector dimension does not match collection dimension: vector at index 1 has dim 2, "
            "expected 3");
  auto listed = store().ListCollections();
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed, ElementsAre(CollectionInfo{"kb", 3, 1}));  // nothing of the refused call
  EXPECT_FALSE(RawEntries().contains("vector:kb:d_000001"));
}

TEST_F(VectorStoreTest, AdditionsAreRefusedBeforeAnythingIsWritten) {
  Create("kb", 2);
  std::vector<std::string> two_ids{"a_000000", "a_000001"};
  std::vector<std::vector<double>> one{{1, 2}};
  std::vector<std::vector<double>> empty_first{{}, {1, 2}};
  // The spans only point at the arrays above, which must outlive the cases. A null kind means that
  // only the message is checked.
  struct Case {
    std::string collection;
    std::span<const std::string> ids;
    std::span<const std::vector<double>> vectors;
    const ErrorKind* kind;
    std::string message;
  };
  const Case cases[] = {
      {"kb", two_ids, one, nullptr, "ids (2) and vectors (1) must have the same length"},
      {"kb", two_ids, empty_first, &kEmptyVector, "vector is empty: vector at index 0 is empty"},
      {"missing", std::span(two_ids).first(1), one, &kCollectionNotFound, "collection not found"},
  };
  // Comparing the complete contents before and after catches a stray write under any key,
  // including a changed count in the collection record.
  auto before = RawEntries();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto added = store().AddVectors(c.collection, c.ids, c.vectors);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), c.message);
    if (c.kind) {
      EXPECT_TRUE(added.error().is(*c.kind));
    }
  }
  EXPECT_EQ(RawEntries(), before);
  EXPECT_TRUE(store().AddVectors("missing", {}, {}));  // nothing to add touches nothing
}

TEST_F(VectorStoreTest, SearchRanksByCosineHighestFirst) {
  Create("kb");
  // The chunks are added in an order other than their ranking, so returning them as stored would
  // fail.
  Add("kb", {MakeChunk("d_000000", {0, 0, 1}, "third"), MakeChunk("d_000001", {1, 0, 0}, "first"),
             MakeChunk("d_000002", {0.6, 0.8, 0}, "second")});
  // Not of unit length, to show that the score is divided by both lengths: for d_000002 it is 2 *
  // 0.6 / (2 * 1) = 0.6, not 1.2.
  std::vector<double> query{2, 0, 0};
  auto found = store().Search("kb", query, 5);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(Ids(*found), (std::vector<std::string>{"d_000001", "d_000002", "d_000000"}));
  EXPECT_NEAR((*found)[0].Score, 1.0, 1e-9);
  EXPECT_NEAR((*found)[1].Score, 0.6, 1e-9);
  EXPECT_NEAR((*found)[2].Score, 0.0, 1e-9);
  EXPECT_EQ((*found)[0].ChunkContent, "first");
  EXPECT_EQ((*found)[0].Metadata,
            (ChunkMetadata{{"chunk_idx", "1"}, {"doc_id", "d"}, {"source", "notes.txt"}}));

  // The threshold of 0.5 lies between the scores 0.6 and 0.0, so only the last chunk drops out.
  auto above = store().SearchWithThreshold("kb", query, 5, 0.5);
  ASSERT_TRUE(above);
  EXPECT_EQ(Ids(*above), (std::vector<std::string>{"d_000001", "d_000002"}));
}

TEST_F(VectorStoreTest, SearchOfTwelveWithKZeroGivesTen) {
  Create("kb");
  std::vector<ChunkRecord> chunks;
  // Twelve entries, two more than the ten expected, so that the result shows a limit and not
  // simply everything stored.
  for (int i = 0; i < 12; ++i)
    chunks.push_back(MakeChunk(fmt::format("d_{:06}", i), {1, double(i)}));
  Add("kb", chunks);
  std::vector<double> query{1, 1};
  auto found = store().Search("kb", query, 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 10u);
}

TEST_F(VectorStoreTest, AnEarlierEntryWinsATieAtTheCutOff) {
  Create("kb");
  // a and b score the same; c, added last, scores higher and must push out b, not a.
  Add("kb", {MakeChunk("a_000000", {1, 1}), MakeChunk("b_000000", {1, 1}),
             MakeChunk("c_000000", {2, 1})});
  // Against this query a and b score 1/√2, about 0.707, and c scores 2/√5, about 0.894. With k = 2
  // one place is left for the tied pair.
  std::vector<double> query{1, 0};
  auto found = store().Search("kb", query, 2);
  ASSERT_TRUE(found);
  EXPECT_EQ(Ids(*found), (std::vector<std::string>{"c_000000", "a_000000"}));
}

TEST_F(VectorStoreTest, QueriesThatCannotMatch) {
  Create("kb");
  Add("kb", {MakeChunk("d_000000", {1, 2, 3})});
  std::vector<double> zero{0, 0, 0}, short_query{1, 2}, empty;
  // The zero query has the right length but no direction, so it has no cosine with anything: the
  // search succeeds with an empty result instead of an error.
  auto none = store().Search("kb", zero, 3);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto wrong = store().Search("kb", short_query, 3);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(kDimensionMismatch));
  EXPECT_EQ(wrong.error().message(),
            "vector dimension does not match collection dimension: query dim 2, expected 3");
  // A length of 0 differs from 3 as well, but an empty query is reported as empty and not as a
  // mismatch.
  auto blank = store().Search("kb", empty, 3);
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().is(kEmptyVector));
  // The collection is missing, and that is the error given, whatever the length of the query.
  auto missing = store().Search("other", short_query, 3);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kCollectionNotFound));
}

// The index has no bound for such vectors and hands them on as candidates: the exact scores
// (NaN) must keep them out of the results, as a search never ranks NaN.
TEST_F(VectorStoreTest, VectorsThatAreNotFiniteAreNeverFound) {
  Create("kb");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Add("kb", {MakeChunk("d_000000", {nan, 1}), MakeChunk("d_000001", {1, 0}), MakeChunk("d_000002", {inf, 0}),
             MakeChunk("d_000003", {0.5, 0.5})});
  // k is above the four entries, so the two missing ones were left out for their scores and not by
  // the cut-off. The infinite vector ends up as NaN because its score divides infinity by
  // infinity.
  auto found = store().Search("kb", std::vector<double>{1, 0}, 10);
  ASSERT_TRUE(found);
  EXPECT_EQ(Ids(*found), (std::vector<std::string>{"d_000001", "d_000003"}));
}

TEST_F(VectorStoreTest, StoringAChunkAgainReplacesIt) {
  Create("kb");
  Add("kb", {MakeChunk("d_000000", {1, 0}, "old"), MakeChunk("d_000001", {0, 1}, "other")});
  Add("kb", {MakeChunk("d_000000", {0, 1}, "new")});
  std::vector<double> query{0, 1};
  auto found = store().Search("kb", query, 10);
  ASSERT_TRUE(found);
  // Both chunks now point along the query and score the same. The replaced one comes second, so
  // for ties it counts as added after d_000001.
  ASSERT_EQ(Ids(*found), (std::vector<std::string>{"d_000001", "d_000000"}));
  EXPECT_EQ((*found)[1].ChunkContent, "new");
  auto listed = store().ListCollections();
  ASSERT_TRUE(listed);
  // Two distinct IDs are stored after three additions: a replacement must not raise the count.
  EXPECT_EQ((*listed)[0].VectorCount, 2);
}

TEST_F(VectorStoreTest, RestartFindsTheSameVectorsWithTheSameScores) {
  Create("kb");
  Add("kb", {MakeChunk("b_000000", {0.3, -1.7, 2.25}, "bee"), MakeChunk("a_000000", {1e-3, 4, 5})});
  // A later addition and a search before the restart, so the index was loaded and extended.
  std::vector<double> query{0.5, 0.25, -0.125};
  ASSERT_TRUE(store().Search("kb", query, 10));
  Add("kb", {MakeChunk("c_000000", {-2, 0.1, 7})});
  auto before = store().Search("kb", query, 10);
  ASSERT_TRUE(before);

  Reopen();
  auto after = store().Search("kb", query, 10);
  ASSERT_TRUE(after);
  // The cosines are about 0.10 for a, -0.34 for b and -0.44 for c. They lie far apart, so the
  // ranking does not hang on the order in which the entries are loaded again, which could decide a
  // tie.
  ASSERT_EQ(Ids(*after), Ids(*before));
  for (size_t i = 0; i < after->size(); ++i) {
    // Compared without a tolerance: the doubles are stored in full, and the same calculation on
    // them must give the same bits after a restart.
    EXPECT_EQ((*after)[i].Score, (*before)[i].Score);
    EXPECT_EQ((*after)[i].ChunkContent, (*before)[i].ChunkContent);
    EXPECT_EQ((*after)[i].Metadata, (*before)[i].Metadata);
  }
}

TEST_F(VectorStoreTest, MalformedStoredEntriesAreSkippedWithAWarning) {
  Create("kb");
  Add("kb", {MakeChunk("d_000000", {1, 0})});
  // Written past the store, so the collection's count does not include it. The dimension is 2,
  // which calls for 16 bytes.
  PutRaw("vector:kb:d_000001", std::string(12, '\0'));  // 1.5 doubles
  PutRaw("collection:broken", "short");
  Reopen();
  // Capturing starts after the reopening, so the vector warning looked for below has to come from
  // the search and not from opening the store.
  quenlo::testing::LogCapture logs;
  std::vector<double> query{1, 0};
  auto found = store().Search("kb", query, 10);
  ASSERT_TRUE(found);
  EXPECT_EQ(Ids(*found), (std::vector<std::string>{"d_000000"}));
  auto vector_warning = logs.find("[rag] skipping malformed vector");
  ASSERT_TRUE(vector_warning);
  EXPECT_EQ(quenlo::testing::field(*vector_warning, "key"), "vector:kb:d_000001");
  EXPECT_EQ(quenlo::testing::field(*vector_warning, "error"), "expected 16 bytes, got 12");

  auto listed = store().ListCollections();
  ASSERT_TRUE(listed);
  // The unreadable collection is left out without failing the listing, and the count for kb is the
  // one in its record, untouched by the raw entry.
  EXPECT_THAT(*listed, ElementsAre(CollectionInfo{"kb", 2, 1}));
  EXPECT_EQ(logs.count("[rag] skipping malformed collection meta"), 1u);
}

TEST_F(VectorStoreTest, DeletingADocumentLeavesADocumentWhoseIdItBegins) {
  Create("kb");
  // A chunk ID is the document ID, an underscore and a six-digit number. \"doc_1\" also begins
  // \"doc_12_000000\", so a deletion that matched on the bare document ID would take the third
  // chunk too.
  Add("kb", {MakeChunk("doc_1_000000", {1, 0}, "one"), MakeChunk("doc_1_000001", {1, 0.1}, "one b"),
             MakeChunk("doc_12_000000", {1, 0.2}, "twelve")});
  std::vector<double> query{1, 0};
  ASSERT_TRUE(store().Search("kb", query, 10));  // the in-memory index is loaded
  ASSERT_TRUE(store().DeleteDocument("kb", "doc_1"));

  // Answered with the index already loaded, so the deletion must have reached the memory as well
  // as the file.
  auto found = store().Search("kb", query, 10);
  ASSERT_TRUE(found);
  EXPECT_EQ(Ids(*found), (std::vector<std::string>{"doc_12_000000"}));
  // Covers the vector, text and metadata keys in one go. \"doc_12_\" does not contain \"doc_1_\",
  // so the surviving document cannot trip it.
  for (const auto& [key, value] : RawEntries()) {
    EXPECT_EQ(key.find("doc_1_"), std::string::npos) << key;
  }
  auto listed = store().ListCollections();
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].VectorCount, 1);

  // Now the index is built from the file alone, which shows that the deletion was stored and not
  // only made in memory.
  Reopen();
  auto after = store().Search("kb", query, 10);
  ASSERT_TRUE(after);
  EXPECT_EQ(Ids(*after), (std::vector<std::string>{"doc_12_000000"}));
  auto missing = store().DeleteDocument("nope", "doc_1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kCollectionNotFound));
}

TEST_F(VectorStoreTest, DeletingACollectionRemovesItsKeysOnly) {
  Create("kb");
  // This name begins with the other one, so deleting by the prefix \"kb\" without the colon that
  // follows it would take these entries too.
  Create("kb2");
  Add("kb", {MakeChunk("d_000000", {1, 0}, "text")});
  Add("kb2", {MakeChunk("d_000000", {0, 1}, "kept")});
  // Two kinds of key that the additions above do not write: the deletion removes hnsw:kb together
  // with the collection but leaves docmeta:kb:d in place.
  PutRaw("hnsw:kb", "x");
  PutRaw("docmeta:kb:d", "{}");
  std::vector<double> query{1, 0};
  ASSERT_TRUE(store().Search("kb", query, 10));
  ASSERT_TRUE(store().DeleteCollection("kb"));

  std::vector<std::string> keys;
  for (const auto& [key, value] : RawEntries()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("chunk:kb2:d_000000", "chunkmeta:kb2:d_000000", "collection:kb2",
                                "docmeta:kb:d", "vector:kb2:d_000000"));
  // A new collection of the same name starts empty, in memory too.
  Create("kb");
  // The same vector as the deleted chunk: if the old entry were still in the index, it would score
  // equally and be found too.
  Add("kb", {MakeChunk("e_000000", {1, 0})});
  auto found = store().Search("kb", query, 10);
  ASSERT_TRUE(found);
  EXPECT_EQ(Ids(*found), (std::vector<std::string>{"e_000000"}));

  auto missing = store().DeleteCollection("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kCollectionNotFound));
}

TEST_F(VectorStoreTest, ConcurrentAdditionsAndSearchesKeepTheCount) {
  Create("kb", 2);
  constexpr int kWriters = 4, kBatches = 10, kBatchSize = 8;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is copied because the loop variable changes while the thread runs; the
    // rest is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, w] {
      for (int b = 0; b < kBatches; ++b) {
        std::vector<ChunkRecord> batch;
        for (int i = 0; i < kBatchSize; ++i) {
          // The writer's number and b * kBatchSize + i make each ID unique: batch 2 of writer 1
          // holds w1_000016 to w1_000023. No chunk replaces another, so the final count must be 4
          // * 10 * 8 = 320.
          batch.push_back(
              MakeChunk(fmt::format("w{}_{:06}", w, b * kBatchSize + i), {1, double(i)}));
        }
        EXPECT_TRUE(store().AddChunks("kb", batch));
      }
    });
    threads.emplace_back([&] {
      std::vector<double> query{1, 1};
      // A search may run before the first batch is in, so it must also succeed on an empty
      // collection.
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(store().Search("kb", query, 5));
    });
  }
  // The count is only settled once all writers are done, and a thread destroyed without being
  // joined would end the program.
  for (auto& t : threads) t.join();
  auto listed = store().ListCollections();
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].VectorCount, kWriters * kBatches * kBatchSize);
  std::vector<double> query{1, 1};
  // With k above 320 nothing is cut off, so the index must hold as many entries as the stored
  // count says; an update lost in either would show.
  auto all = store().Search("kb", query, 1000);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), size_t{kWriters * kBatches * kBatchSize});
}

TEST(VectorStoreMemory, AStoreWithoutFolderLastsUntilClose) {
  auto opened = VectorStore::Open("");
  ASSERT_TRUE(opened) << opened.error().message();
  // A reference into the opened result, which therefore has to live to the end of the test.
  auto& store = **opened;
  ASSERT_TRUE(store.CreateCollection("kb", 0));
  std::vector<std::string> ids{"d_000000"};
  std::vector<std::vector<double>> vectors{{1, 0}};
  ASSERT_TRUE(store.AddVectors("kb", ids, vectors));
  std::vector<double> query{1, 0};
  auto found = store.Search("kb", query, 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
  ASSERT_TRUE(store.Close());
  // Calls after Close report an error.
  EXPECT_FALSE(store.ListCollections());
}

}  // namespace
}  // namespace quenlo::rag

namespace quenlo::rag {
namespace {

// Opening reads every chunk text through the store's map, a long write and a deletion read the
// pages around them: none of it stays counted in the program's memory afterwards.
TEST_F(VectorStoreTest, TheStoresPagesDoNotStayMappedAfterOpeningWritingOrDeleting) {
  Create("kb", 2);
  // Ten batches of 300 chunks with 4,000 characters each make 12,000,000 bytes of text, over ten
  // times the limit checked below. Pages left mapped after a full read would therefore stand out.
  const std::string text(4000, 'w');
  for (int batch = 0; batch < 10; ++batch) {
    std::vector<ChunkRecord> chunks;
    for (int i = 0; i < 300; ++i) {
      chunks.push_back(MakeChunk(fmt::format("doc{}_{:06}", batch, i), {1, double(i)}, text + std::to_string(i)));
    }
    Add("kb", std::move(chunks));
  }
  const auto data_file = std::filesystem::canonical(dir_ / "rag" / "data.mdb");
  Reopen();
  EXPECT_LT(testing::MappedKiB(data_file), 1024u);  // of a store of about 12 MB
  // The store must still work once its pages have been handed back: the search reads again what it
  // needs.
  ASSERT_EQ(store().HybridSearch("kb", std::vector<double>{1, 5}, "w", 3, 0).value().size(), 3u);

  // Removes one batch, 300 of the 3,000 chunks; the limit is checked again after it, and once more
  // after the whole collection goes.
  ASSERT_TRUE(store().DeleteDocument("kb", "doc3"));
  EXPECT_LT(testing::MappedKiB(data_file), 1024u);
  ASSERT_TRUE(store().DeleteCollection("kb"));
  EXPECT_LT(testing::MappedKiB(data_file), 1024u);
}

}  // namespace
}  // namespace quenlo::rag
