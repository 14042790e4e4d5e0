// Ingestion into the store: batches of 32, chunk IDs, metadata and texts stored with their
// vectors, the catalogue record, and nothing left behind when a batch fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json_text.h"
#include "ingest_fakes.h"
#include "rag/document_pipeline.h"
#include "rag/document_pipeline_base64.h"
#include "rag/key_layout.h"
#include "support/log_capture.h"

namespace quenlo::rag {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A paragraph of about 600 characters: two never share a chunk with the default size.
std::string paragraph(int n) {
  // "topic" plus the number is a word of its own in each paragraph, so a keyword search can aim at
  // a single chunk.
  std::string text = "Paragraph " + std::to_string(n) + " about topic" + std::to_string(n) + ".";
  while (text.size() < 600) text += " filler words";
  return text;
}

std::string document_of(int paragraphs) {
  std::string text;
  for (int i = 0; i < paragraphs; ++i) text += paragraph(i) + "\n\n";
  return text;
}

class IngestTest : public ::testing::Test {
 protected:
  // Also called by a test that needs a fresh store for each of its cases. The document store works
  // on the vector store's database, so it has to be made anew after that one is replaced.
  void SetUp() override {
    auto opened = VectorStore::Open("");
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
    documents_ = std::make_unique<DocumentStore>(store_->DB());
    embedder_ = std::make_unique<testing::FakeEmbedder>();
  }

  IngestTarget target(const std::string& collection = "kb") {
    return {*store_, documents_.get(), *embedder_, collection};
  }

  // The file size of 1234 is unrelated to the text's length on purpose: the record must show the
  // size it was given, not one measured from the text.
  Result<IngestResult> ingest(const std::string& id, std::string text, const std::string& collection = "kb") {
    return IngestDocumentWithMeta(Context::background(), target(collection),
                                  {.ID = id, .Text = std::move(text), .FileName = "notes.txt", .MimeType = "text/plain"},
                                  1234);
  }

  // Keys with this prefix, in order.
  std::vector<std::string> keys_with(const std::string& prefix) {
    std::vector<std::string> found;
    EXPECT_TRUE(store_->DB().View([&](const ReadTxn& txn) {
      // Returning true keeps the scan going. The keys arrive as views and are copied, so the list
      // can outlive the transaction.
      return txn.ScanPrefix(prefix, [&](std::string_view key, std::string_view) {
        found.emplace_back(key);
        return true;
      });
    }));
    return found;
  }

  // Gives an empty string when the key is missing or cannot be read, so a comparison with the
  // expected text fails by itself in both cases.
  std::string value_of(const std::string& key) {
    std::string value;
    EXPECT_TRUE(store_->DB().View([&](const ReadTxn& txn) -> Status {
      auto got = txn.Get(key);
      if (got && *got) value = std::string(**got);
      return {};
    }));
    return value;
  }

  std::unique_ptr<testing::FakeEmbedder> embedder_;
  std::unique_ptr<VectorStore> store_;
  // Declared after the store and so destroyed before it, because it uses the store's database.
  std::unique_ptr<DocumentStore> documents_;
};

TEST_F(IngestTest, EmbedsSeventyChunksInThreeBatchesAndStoresEachWithItsTextAndMetadata) {
  embedder_->model = "embed-model";
  auto result = ingest("docA", document_of(70));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->CollectionName, "kb");
  EXPECT_EQ(result->DocumentID, "docA");
  EXPECT_EQ(result->TotalChunks, 70);
  EXPECT_EQ(result->StoredChunks, 70);
  // 70 chunks in batches of 32 leave 6 for the last one.
  EXPECT_THAT(embedder_->batches(), ElementsAre(32, 32, 6));

  const auto vectors = keys_with(keys::VectorPrefix("kb"));
  ASSERT_EQ(vectors.size(), 70u);
  // The index is padded to six digits so that the byte order of the keys is the order of the
  // chunks. Unpadded, docA_10 would sort before docA_2.
  EXPECT_EQ(vectors.front(), "vector:kb:docA_000000");
  EXPECT_EQ(vectors.back(), "vector:kb:docA_000069");
  const std::string previous = paragraph(68);
  // Neighbouring chunks overlap: this one opens with the last 91 characters of the paragraph
  // before it, and its own paragraph follows.
  EXPECT_THAT(value_of("chunk:kb:docA_000069"), ::testing::StartsWith(previous.substr(previous.size() - 91)));
  EXPECT_THAT(value_of("chunk:kb:docA_000069"), HasSubstr(paragraph(69)));
  // In the metadata the index is a string without padding, unlike in the key.
  EXPECT_EQ(value_of("chunkmeta:kb:docA_000069"), R"({"chunk_idx":"69","doc_id":"docA","source":"notes.txt"})");

  auto listed = store_->ListCollections();
  ASSERT_TRUE(listed);
  // Nobody created "kb" beforehand: ingestion made it, with the 4 dimensions of the embedder's
  // vectors.
  EXPECT_THAT(*listed, ElementsAre(CollectionInfo{"kb", 4, 70}));
  auto record = documents_->Get("kb", "docA");
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->FileName, "notes.txt");
  EXPECT_EQ(record->FileSize, 1234);
  EXPECT_EQ(record->MimeType, "text/plain");
  EXPECT_EQ(record->ChunkCount, 70);
  EXPECT_EQ(record->EmbeddingModel, "embed-model");
  EXPECT_THAT(record->IngestedAt, MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}([+-][0-9]{2}:[0-9]{2}|Z))"));
}

TEST_F(IngestTest, FindsTheStoredChunksByVectorAndByKeywordAtOnce) {
  ASSERT_TRUE(ingest("docA", document_of(3)));
  auto hits = store_->HybridSearch("kb", std::vector<double>{1, 0, 0, 0}, "topic2", 3, -1);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_FALSE(hits->empty());
  // "topic2" occurs in the third paragraph alone. That chunk has to come first, which shows that
  // the keyword side can find a document as soon as it is ingested.
  EXPECT_EQ(hits->front().ID, "docA_000002");
  EXPECT_EQ(hits->front().Metadata.at("source"), "notes.txt");
}

TEST_F(IngestTest, LeavesNothingStoredWhenABatchFails) {
  // Batches are counted from 0, so -1 switches a fault off. The range in an error excludes its
  // end: batch 1 covers chunks 32 to 63 and reads "32-64". The short batch is the last one, where
  // 6 chunks get 5 vectors.
  const struct {
    const char* label;
    int fail_batch;
    int short_batch;
    const char* error;
  } cases[] = {
      {"first batch fails", 0, -1, "embedding batch 0-32 failed: boom"},
      {"second batch fails after the first was stored", 1, -1, "embedding batch 32-64 failed: boom"},
      {"last batch short", -1, 2, "embedding count mismatch: got 5 vectors for 6 chunks"},
  };
  for (const auto& c : cases) {
    // Each case starts with an empty store, so leftovers of one cannot be blamed on the next, and
    // with a new embedder whose batch count begins at 0 again.
    SetUp();
    embedder_->fail_batch = c.fail_batch;
    embedder_->short_batch = c.short_batch;
    auto result = ingest("docA", document_of(70));
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error().message(), c.error) << c.label;
    // In the second and third case earlier batches were already written when the fault came, so
    // these checks need a real clean-up and not just a late write.
    EXPECT_TRUE(keys_with("vector:").empty()) << c.label;
    EXPECT_TRUE(keys_with("chunk:").empty()) << c.label;
    EXPECT_TRUE(keys_with("chunkmeta:").empty()) << c.label;
    EXPECT_TRUE(keys_with("docmeta:").empty()) << c.label;
    auto hits = store_->HybridSearch("kb", std::vector<double>{1, 0, 0, 0}, "topic1", 3, -1);
    // Both an error and an empty list are accepted, since either one shows no trace of the failed
    // document.
    EXPECT_TRUE(!hits || hits->empty()) << c.label;
  }
}

TEST_F(IngestTest, KeepsTheFirstDimensionOfAKnowledgeBase) {
  // The dimension 0 leaves the size open; the first document then fixes it at 4.
  ASSERT_TRUE(store_->CreateCollection("kb", 0));
  ASSERT_TRUE(ingest("doc1", "first document"));
  embedder_->dim = 8;
  auto second = ingest("doc2", "second document");
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().message(), ::testing::StartsWith("add vectors failed: "));
  EXPECT_TRUE(second.error().is(kDimensionMismatch));
  auto listed = store_->ListCollections();
  ASSERT_TRUE(listed);
  // The refused document changes neither the dimension nor the count, and it gets no catalogue
  // record either.
  EXPECT_THAT(*listed, ElementsAre(CollectionInfo{"kb", 4, 1}));
  auto records = documents_->List("kb");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().ID, "doc1");
}

TEST_F(IngestTest, LogsCountsButNeverTheDocumentText) {
  // Has to exist before the first ingestion, or that document's entries would be missed.
  testing::LogCapture logs;
  embedder_->model = "m1";
  ASSERT_TRUE(ingest("doc1", "confidential salary figures"));
  embedder_->model = "m2";
  ASSERT_TRUE(ingest("doc2", "confidential merger plans"));

  auto chunked = logs.find("[rag] document chunked");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(testing::field(*chunked, "collection"), "kb");
  EXPECT_EQ(testing::field(*chunked, "docID"), "doc1");
  EXPECT_EQ(testing::field(*chunked, "chunks"), 1);
  auto ingested = logs.find("[rag] document ingested");
  ASSERT_TRUE(ingested);
  EXPECT_EQ(testing::field(*ingested, "stored"), 1);
  // The second document is embedded by m2 while the first was stored under m1. This is only
  // logged: the ingestion itself still succeeds.
  auto drift = logs.find("[rag] knowledge base holds documents embedded by another model");
  ASSERT_TRUE(drift);
  EXPECT_EQ(testing::field(*drift, "previous_model"), "m1");
  for (const auto& entry : logs.entries()) {
    // Each entry is searched in its rendered form, so text that slipped into a field is caught as
    // well as text in the message.
    EXPECT_EQ(log::format_json_line(entry).find("confidential"), std::string::npos) << entry.message;
  }
}

TEST_F(IngestTest, ReportsFilesThatGiveNoText) {
  const auto ctx = Context::background();
  // The ingestions run while this table is being built, before the loop looks at any of them.
  const struct {
    const char* label;
    Result<IngestResult> result;
    const char* error;
  } cases[] = {
      {"empty file", IngestFile(ctx, target(), "empty.txt", "", "text/plain", {}), R"(file "empty.txt" produced no text content)"},
      {"blank file", IngestFile(ctx, target(), "blank.md", " \n\n\t", "", {}), "no chunks produced from document"},
      {"GBK text", IngestFile(ctx, target(), "gbk.txt", "\xc4\xe3\xba\xc3", "", {}),
       R"(parse file "gbk.txt": file content is not valid UTF-8)"},
      {"bad Base64", IngestFileFromBase64(ctx, target(), "a.txt", "aGk*", "", {}),
       R"(decode base64 for "a.txt": illegal base64 data at input byte 3)"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.label;
    EXPECT_EQ(c.result.error().message(), c.error) << c.label;
  }
  // All four inputs were turned down before embedding, so none cost a call to the model.
  EXPECT_TRUE(embedder_->batches().empty());
}

TEST_F(IngestTest, NamesDocumentsByTheTimeOfIngestion) {
  auto result = IngestFileFromBase64(Context::background(), target(), "hello.txt", "aGVsbG8gd29ybGQ=", "", {});
  ASSERT_TRUE(result) << result.error().message();
  // The generated ID contains an underscore itself, which is why a chunk ID has to be split at its
  // last one.
  EXPECT_THAT(result->DocumentID, MatchesRegex(R"(doc_[0-9]{18,})"));
  EXPECT_EQ(value_of(keys::Chunk("kb", result->DocumentID + "_000000")), "hello world");
  auto record = documents_->Get("kb", result->DocumentID);
  ASSERT_TRUE(record);
  // The size is that of the decoded file, 11 bytes, not of the 16 Base64 characters that carried
  // it.
  EXPECT_EQ(record->FileSize, 11);
}

// Line breaks between the characters are skipped. An error names the offset of the first byte that
// cannot stand where it is, or the length of the text when it ends too early: "aGk" lacks its fill
// and reports 3. Data after the fill is refused, as in "aGk=aGk=" at 4, and so is the URL-safe
// alphabet, as in "-_==" at 0.
TEST(DecodeBase64, DecodesTheStandardAlphabetWithFill) {
  const struct {
    const char* text;
    const char* decoded;  // nullptr: an error at `error_at`
    int error_at;
  } cases[] = {
      {"", "", 0},          {"aGk=", "hi", 0},        {"aGV5", "hey", 0},       {"aA==", "h", 0},
      {"aGVs\r\nbG8=", "hello", 0},                    {"+/+/", "\xfb\xff\xbf", 0},
      {"aGk", nullptr, 3},  {"aGk*", nullptr, 3},      {"a===", nullptr, 1},     {"aGk=aGk=", nullptr, 4},
      {"aA=b", nullptr, 3}, {"-_==", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeBase64(c.text);
    // The null pointer, not an empty text, marks an expected error, because the empty input
    // decodes successfully to nothing.
    if (c.decoded != nullptr) {
      ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().message();
      EXPECT_EQ(*decoded, c.decoded) << c.text;
    } else {
      ASSERT_FALSE(decoded) << c.text;
      EXPECT_EQ(decoded.error().message(), fmt::format("illegal base64 data at input byte {}", c.error_at)) << c.text;
    }
  }
}

}  // namespace
}  // namespace quenlo::rag
