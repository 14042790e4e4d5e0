// The document catalogue: records as JSON under docmeta:<collection>:<id>, listed in key order
// per collection, malformed records skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rag/document_store.h"
#include "rag/key_layout.h"
#include "rag/unfinished_documents.h"
#include "rag/vector_store.h"
#include "support/log_capture.h"

namespace quenlo::rag {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

class DocumentStoreTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps gtest from running the test body, so tests can use store_ without
  // checking it.
  void SetUp() override {
    auto opened = VectorStore::Open("");
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }

  // Reads past DocumentStore to show the stored bytes. An absent key and an empty value both give
  // "", which the test of the cut upload uses to see that a chunk is gone.
  std::string raw(const std::string& key) {
    std::string value;
    EXPECT_TRUE(store_->DB().View([&](const ReadTxn& txn) -> Status {
      auto found = txn.Get(key);
      if (found && *found) value = std::string(**found);
      return {};
    }));
    return value;
  }

  // Writes any bytes under any key, which lets a test plant a record that DocumentStore itself
  // would not produce.
  Status put_raw(const std::string& key, const std::string& value) {
    return store_->DB().Update([&](WriteTxn& txn) { return txn.Put(key, value); });
  }

  // The file name carries angle brackets so that the stored JSON shows how they are escaped. Tags
  // and embedding model are left unset.
  static DocumentMeta meta(std::string collection, std::string id) {
    return {.ID = std::move(id),
            .Collection = std::move(collection),
            .FileName = "a<b>.txt",
            .FileSize = 12,
            .MimeType = "text/plain",
            .ChunkCount = 3,
            .IngestedAt = "2025-01-02T03:04:05+08:00"};
  }

  // Each DocumentStore in the tests works on this store's database, so the store has to outlive
  // it.
  std::unique_ptr<VectorStore> store_;
};

TEST_F(DocumentStoreTest, StoresTheRecordAsJsonUnderItsKey) {
  DocumentStore documents(store_->DB());
  ASSERT_TRUE(documents.Put(meta("kb", "doc_1")));
  EXPECT_EQ(raw("docmeta:kb:doc_1"),
            R"({"id":"doc_1","collection":"kb","file_name":"a\u003cb\u003e.txt","file_size":12,)"
            R"("mime_type":"text/plain","chunk_count":3,"ingested_at":"2025-01-02T03:04:05+08:00"})");

  DocumentMeta tagged = meta("kb", "doc_2");
  tagged.Tags = {{"lang", "zh"}};
  tagged.EmbeddingModel = "bge-m3";
  ASSERT_TRUE(documents.Put(tagged));
  EXPECT_THAT(raw("docmeta:kb:doc_2"), ::testing::EndsWith(R"("tags":{"lang":"zh"},"embedding_model":"bge-m3"})"));
  auto read = documents.Get("kb", "doc_2");
  ASSERT_TRUE(read) << read.error().message();
  // Compares the whole record, so a field that is written but not read back would fail here.
  EXPECT_EQ(*read, tagged);
}

TEST_F(DocumentStoreTest, ListsOneCollectionInKeyOrderSkippingMalformedRecords) {
  DocumentStore documents(store_->DB());
  // Set up before the listing, so that the warning it logs is captured.
  testing::LogCapture logs;
  // Stored out of order on purpose: keys sort as text, so doc_100 comes before doc_20, and doc_20
  // before doc_3.
  for (const char* id : {"doc_20", "doc_100", "doc_3"}) ASSERT_TRUE(documents.Put(meta("kb", id)));
  // "kb2" and "k" are near misses for "kb". The colon after the collection name in the key is what
  // keeps "docmeta:kb:" from matching "docmeta:kb2:doc_9".
  ASSERT_TRUE(documents.Put(meta("kb2", "doc_9")));
  ASSERT_TRUE(documents.Put(meta("k", "doc_8")));
  // A broken record must cost just itself: the three sound ones are still listed, and the log
  // names its key.
  ASSERT_TRUE(put_raw("docmeta:kb:doc_5", "{not json"));

  auto listed = documents.List("kb");
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> ids;
  for (const auto& record : *listed) ids.push_back(record.ID);
  EXPECT_THAT(ids, ElementsAre("doc_100", "doc_20", "doc_3"));
  auto warning = logs.find("skipping malformed document meta");
  ASSERT_TRUE(warning);
  EXPECT_EQ(testing::field(*warning, "key"), "docmeta:kb:doc_5");

  auto none = documents.List("empty");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(DocumentStoreTest, GetFailsForAMissingRecordAndDeleteDoesNot) {
  DocumentStore documents(store_->DB());
  auto missing = documents.Get("kb", "nope");
  ASSERT_FALSE(missing);
  // Only the start is checked, which leaves the underlying cause after the colon free to vary.
  EXPECT_THAT(missing.error().message(), StartsWith(R"(get document meta "kb"/"nope": )"));

  ASSERT_TRUE(documents.Put(meta("kb", "doc_1")));
  EXPECT_TRUE(documents.Delete("kb", "doc_1"));
  // Deleting again succeeds, so a caller can repeat a deletion without first checking for the
  // record.
  EXPECT_TRUE(documents.Delete("kb", "doc_1"));
  EXPECT_FALSE(documents.Get("kb", "doc_1"));
}

TEST_F(DocumentStoreTest, AnUploadCutShortLeavesNoChunksBehind) {
  DocumentStore documents(store_->DB());
  ASSERT_TRUE(store_->CreateCollection("notes", 0));
  // Chunk IDs are the document's ID, an underscore and a six-digit number, which is how a chunk
  // can be matched to its document's record.
  auto chunk = [](std::string id, double x) { return ChunkRecord{std::move(id), {x, 1.0}, "rivers and lakes", {}}; };
  // "done" has its record; "cut" lost the program before its record was written.
  ASSERT_TRUE(store_->AddChunks("notes", std::vector{chunk("done_000000", 1), chunk("done_000001", 2)}));
  ASSERT_TRUE(documents.Put(meta("notes", "done")));
  ASSERT_TRUE(store_->AddChunks("notes", std::vector{chunk("cut_000000", 3), chunk("cut_000001", 4), chunk("cut_000002", 5)}));

  auto removed = RemoveUnfinishedDocuments(*store_, documents);
  ASSERT_TRUE(removed) << removed.error().message();
  // The result counts documents, not chunks: three chunks were removed, all belonging to "cut".
  EXPECT_EQ(*removed, 1);
  auto collections = store_->ListCollections();
  ASSERT_TRUE(collections);
  ASSERT_EQ(collections->size(), 1u);
  // Five vectors were added and the three of "cut" are gone, so the collection's count has to
  // follow the removal.
  EXPECT_EQ((*collections)[0].VectorCount, 2);
  EXPECT_EQ(raw(keys::Chunk("notes", "cut_000000")), "");
  EXPECT_EQ(raw(keys::Chunk("notes", "done_000000")), "rivers and lakes");
  // A second run finds nothing left to remove, so the clean-up can be repeated without touching
  // finished documents.
  EXPECT_EQ(*RemoveUnfinishedDocuments(*store_, documents), 0);
}

}  // namespace
}  // namespace quenlo::rag
