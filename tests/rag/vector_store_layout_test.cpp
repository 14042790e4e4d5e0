// The stored bytes of a knowledge base, which other versions of the program read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rag/key_layout.h"
#include "rag/lmdb_store.h"
#include "vector_store_fixture.h"

namespace quenlo::rag {
namespace {

using testing::MakeChunk;
using testing::VectorStoreTest;

// Takes ints because a byte such as 0xF0 does not fit a signed char, and listing it as one would
// be a narrowing error; the cast keeps the low eight bits. Building by push_back also keeps zero
// bytes, at which a C string would end.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST_F(VectorStoreTest, KeysAndValuesAreStoredByteForByte) {
  Create("kb", 0);
  Add("kb", {MakeChunk("doc_7_000000", {1.0, -2.5}, "hello <world> & 你好")});
  auto entries = RawEntries();
  // The whole map is compared, so a key too many fails the test as surely as a wrong byte. The
  // collection was created with dimension 0, and the 2 in its record comes from the first vector
  // added.
  std::map<std::string, std::string> expected{
      // dimension 2 as int32 LE, then count 1 as int64 LE
      {"collection:kb", Bytes({2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0})},
      // 1.0 and -2.5 as little-endian IEEE 754 doubles
      {"vector:kb:doc_7_000000",
       Bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0x04, 0xC0})},
      {"chunk:kb:doc_7_000000", "hello <world> & 你好"},
      {"chunkmeta:kb:doc_7_000000", R"({"chunk_idx":"0","doc_id":"doc_7","source":"notes.txt"})"},
  };
  EXPECT_EQ(entries, expected);
}

TEST_F(VectorStoreTest, EntriesWrittenByHandAreReadBack) {
  // As another version of the program would have left them.
  PutRaw("collection:kb", Bytes({2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  // The 16 bytes are the vector (1, 0), which points the same way as the query below.
  PutRaw("vector:kb:x_000003", Bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0}));
  PutRaw("chunk:kb:x_000003", "stored text");
  PutRaw("chunkmeta:kb:x_000003", R"({"source":"a.md","extra":"\u003cb\u003e"})");
  Reopen();
  std::vector<double> query{1, 0};
  auto found = store().Search("kb", query, 10);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].ID, "x_000003");
  EXPECT_EQ((*found)[0].ChunkContent, "stored text");
  EXPECT_EQ((*found)[0].Metadata, (ChunkMetadata{{"extra", "<b>"}, {"source", "a.md"}}));
  auto keyword = store().HybridSearch("kb", query, "stored", 3, 0.99);
  ASSERT_TRUE(keyword);
  ASSERT_EQ(keyword->size(), 1u);
  EXPECT_GT((*keyword)[0].BM25Score, 0);  // the keyword index was rebuilt from the store
}

TEST(KeyLayout, RecordsAndMetadataRoundTripAndRejectWrongSizes) {
  // A count above 32 bits: a field cut to four bytes would bring back 5.
  CollectionRecord record{768, (int64_t{1} << 40) + 5};
  auto decoded = DecodeCollectionRecord(EncodeCollectionRecord(record));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->dim, 768);
  EXPECT_EQ(decoded->count, record.count);
  // A record is 4 + 8 = 12 bytes; one byte fewer and one more are both refused.
  EXPECT_FALSE(DecodeCollectionRecord(std::string(11, '\0')));
  EXPECT_FALSE(DecodeCollectionRecord(std::string(13, '\0')));
  // Metadata must be an object whose values are strings, so a number as a value and an array are
  // refused.
  EXPECT_FALSE(DecodeChunkMeta(R"({"chunk_idx":0})"));
  EXPECT_FALSE(DecodeChunkMeta("[]"));
  EXPECT_EQ(EncodeChunkMeta({{"source", "a<b>.txt"}}), R"({"source":"a\u003cb\u003e.txt"})");
}

TEST(LmdbStoreGrowth, AWriteBeyondTheMapGrowsItAndRunsAgain) {
  quenlo::testing::TempDir dir;
  auto opened = LmdbStore::Open(dir / "db", {.initial_map_size = 1 << 20});
  ASSERT_TRUE(opened) << opened.error().message();
  auto& db = **opened;
  std::string value(64 * 1024, 'v');
  // Counts how often the function runs. It can run more than once for one Update, so whatever it
  // changes outside the transaction, like this counter, happens again each time.
  int runs = 0;
  auto written = db.Update([&](WriteTxn& txn) -> Status {
    ++runs;
    for (int i = 0; i < 64; ++i) {  // 4 MiB in one transaction
      // A failed put is returned rather than swallowed, so that Update learns of it and can grow
      // the map.
      if (auto put = txn.Put(fmt::format("k{:03}", i), value); !put) return put;
    }
    return {};
  });
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_GT(runs, 1);
  // The grown map is where the store's pages are handed back from.
  size_t read = 0;
  // Reading each value brings its pages into memory; without this the check after the release
  // would have little to measure.
  ASSERT_TRUE(db.View([&](const ReadTxn& txn) {
    return txn.ScanPrefix("k", [&](std::string_view, std::string_view v) {
      read += v == value;
      return true;
    });
  }));
  ASSERT_EQ(read, 64u);
  db.ReleaseMappedPages();
  EXPECT_LT(testing::MappedKiB(std::filesystem::canonical(dir / "db" / "data.mdb")), 512u);  // of 4 MiB
  ASSERT_TRUE(db.Close());
  // Once closed, the store answers a read with an error.
  EXPECT_FALSE(db.View([](const ReadTxn&) -> Status { return {}; }));

  // The size asked for is again 1 MiB, less than the data already in the file; all 64 values must
  // still be readable.
  auto reopened = LmdbStore::Open(dir / "db", {.initial_map_size = 1 << 20});
  ASSERT_TRUE(reopened) << reopened.error().message();
  size_t count = 0;
  ASSERT_TRUE((*reopened)->View([&](const ReadTxn& txn) {
    return txn.ScanPrefix("k", [&](std::string_view, std::string_view v) {
      count += v == value;
      return true;
    });
  }));
  EXPECT_EQ(count, 64u);
}

}  // namespace
}  // namespace quenlo::rag
