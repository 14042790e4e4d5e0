// Documents embedded by another model than the one in force: which are stale, how the page's
// list marks them, how retrieval leaves them to the keyword side, and how re-embedding gives
// them vectors of the model in force from their stored texts — each document fully old or fully
// new whatever fails, and a whole collection moved at once when the dimension changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ingest_fakes.h"
#include "rag/document_listing.h"
#include "rag/reembed.h"
#include "rag/stale_documents.h"
#include "support/log_capture.h"

namespace quenlo::rag {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// About 600 characters, so each paragraph is a chunk of its own; every one mentions `word`.
std::string text_of(int paragraphs, const std::string& word) {
  std::string text;
  for (int i = 0; i < paragraphs; ++i) {
    // The number keeps the texts of one document distinct, which the searches below need in order
    // to name a single chunk as the best hit.
    std::string paragraph = "Paragraph " + std::to_string(i) + " about " + word + ".";
    while (paragraph.size() < 600) paragraph += " filler words";
    text += paragraph + "\n\n";
  }
  return text;
}

TEST(IsStaleEmbedding, OnlyAKnownOtherModelIsStale) {
  struct Case {
    const char* recorded;
    const char* in_force;
    bool stale;
  };
  const Case cases[] = {
      {"old", "new", true},
      {"new", "new", false},
      {"", "new", false},    // recorded before models were: nothing says it differs
      {"old", "", false},    // the model in force is not known
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.recorded) + " / " + c.in_force);
    EXPECT_EQ(IsStaleEmbedding({.EmbeddingModel = c.recorded}, c.in_force), c.stale);
  }
}

// The fixture works on one collection, "kb". The fake embedder's model, shift and dim stand for
// the model in force: ingest() and reembed() both read them through target(), so a test sets them
// first and then acts.
class ReembedTest : public ::testing::Test {
 protected:
  // Tests that loop over cases call this again by hand to start each case with an empty store and
  // a fresh embedder, whose batch count and hooks are reset with it.
  void SetUp() override {
    auto opened = VectorStore::Open("");
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
    documents_ = std::make_shared<DocumentStore>(store_->DB());
    embedder_ = std::make_unique<testing::FakeEmbedder>();
    embedder_->model = "old";
  }

  // Built anew for each use, because it refers to objects that SetUp replaces; a kept target would
  // dangle after the next call.
  IngestTarget target() { return {*store_, documents_.get(), *embedder_, "kb"}; }

  // The document is recorded under whatever model the embedder names at this moment, so the model
  // has to be set before the call.
  void ingest(const std::string& id, int paragraphs, const std::string& word = "topic") {
    auto ingested = IngestDocumentWithMeta(Context::background(), target(),
                                           {.ID = id, .Text = text_of(paragraphs, word), .FileName = id + ".txt"}, 1);
    ASSERT_TRUE(ingested) << ingested.error().message();
  }

  // Three documents: "doc_old" by the old model, "doc_unknown" by no recorded model, and
  // "doc_new" by the model now in force.
  void ingest_old_unknown_new(int old_paragraphs, int other_paragraphs) {
    ingest("doc_old", old_paragraphs);
    // Only the name changes here, not the shift, so this document's vectors are of the same kind
    // as those of "doc_old".
    embedder_->model = "";
    ingest("doc_unknown", other_paragraphs);
    switch_model("new");
    ingest("doc_new", other_paragraphs);
  }

  // Another model is now in force: same texts, other vectors.
  void switch_model(std::string model, size_t dim = 4) {
    // The shift makes the fake produce different vectors for the same text. It is set to 1, not
    // raised, so a second switch changes the name but not the vectors; going back to the old
    // vectors takes shift 0.
    embedder_->model = std::move(model);
    embedder_->shift = 1;
    embedder_->dim = dim;
  }

  // The limit defaults to the real one, and a test lowers it to reach the refusal without a huge
  // collection. Steps are appended to progress_ in the order they are reported.
  Result<ReembedResult> reembed(const Context& ctx = Context::background(), size_t max_held = kMaxHeldVectorBytes) {
    return ReembedDocuments(ctx, {.target = target(),
                                  .progress = [this](const ReembedProgress& step) { progress_.push_back(step); },
                                  .max_held_vector_bytes = max_held});
  }

  // Every stored entry whose key begins with `prefix`.
  std::map<std::string, std::string> entries(const std::string& prefix) {
    // The map owns copies of keys and values, so a snapshot can be compared after the transaction
    // has ended and the store has changed.
    std::map<std::string, std::string> found;
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(store_->DB().View([&](const ReadTxn& txn) {
      return txn.ScanPrefix(prefix, [&](std::string_view key, std::string_view value) {
        found.emplace(key, value);
        return true;
      });
    }));
    return found;
  }

  std::map<std::string, std::string> vectors_of(const std::string& document) {
    // The closing underscore keeps "doc_old" from also matching the vectors of "doc_old2". A
    // chunk's ID is the document's ID, an underscore and a six-digit number.
    return entries("vector:kb:" + document + "_");
  }

  // Whether every vector of the document is what the embedder in force makes of its text.
  bool embedded_by_current_model(const std::string& document) {
    auto chunks = store_->DocumentChunks("kb", document);
    auto vectors = vectors_of(document);
    // A document without chunks counts as not embedded, or an emptied one would pass. Equal counts
    // rule out vectors left behind for chunks that no longer exist.
    if (!chunks || chunks->empty() || chunks->size() != vectors.size()) return false;
    for (const auto& chunk : *chunks) {
      // The encoded bytes are compared exactly. A missing key yields an empty string here, which
      // cannot equal an encoded vector, so a gap is reported as a mismatch.
      if (vectors["vector:kb:" + chunk.ID] != EncodeVector(embedder_->VectorOf(chunk.Text))) return false;
    }
    return true;
  }

  std::string recorded_model(const std::string& document) {
    auto record = documents_->Get("kb", document);
    EXPECT_TRUE(record) << record.error().message();
    // A failed read is recorded above and then gives an empty name, so the caller's own comparison
    // can still run.
    return record ? record->EmbeddingModel : "";
  }

  std::unique_ptr<testing::FakeEmbedder> embedder_;
  // Declared before documents_, which is built on its database: members are destroyed in reverse
  // order, so the catalogue goes first.
  std::unique_ptr<VectorStore> store_;
  std::shared_ptr<DocumentStore> documents_;
  std::vector<ReembedProgress> progress_;
};

TEST_F(ReembedTest, TheListMarksStaleDocumentsWithoutStoringTheMark) {
  ingest_old_unknown_new(1, 1);
  // Taken before listing, so the comparison below shows that reading the list writes nothing back
  // to the records.
  const auto stored = entries("docmeta:");

  auto listed = ListDocumentsMarked({store_.get(), documents_.get(), embedder_.get()}, "kb");
  ASSERT_TRUE(listed) << listed.error().message();
  nlohmann::ordered_json json = *listed;
  ASSERT_EQ(json.size(), 3u);
  // The entries come in the order of their IDs here, not in the order of ingestion.
  EXPECT_EQ(json[0]["id"], "doc_new");
  // For a document that is not stale the key is absent altogether, not present with the value
  // false.
  EXPECT_FALSE(json[0].contains("embedding_stale"));
  EXPECT_EQ(json[1]["id"], "doc_old");
  EXPECT_EQ(json[1]["embedding_model"], "old");
  EXPECT_EQ(json[1]["embedding_stale"], true);
  EXPECT_FALSE(json[2].contains("embedding_stale"));
  EXPECT_EQ(entries("docmeta:"), stored);

  // Without an embedder no model is known to be in force, so nothing can be called stale, not even
  // "doc_old".
  auto without_embedder = ListDocumentsMarked({store_.get(), documents_.get(), nullptr}, "kb");
  ASSERT_TRUE(without_embedder);
  for (const auto& document : *without_embedder) EXPECT_FALSE(document.EmbeddingStale) << document.Meta.ID;
}

TEST_F(ReembedTest, StaleDocumentsGetNewVectorsFromTheirStoredTexts) {
  ingest_old_unknown_new(70, 2);
  const auto texts = entries("chunk:");
  const auto metadata = entries("chunkmeta:");
  // Neither of these is stale: one has no recorded model to compare, the other already has the
  // current one. Their vectors must come through unchanged.
  const auto untouched = std::pair{vectors_of("doc_unknown"), vectors_of("doc_new")};
  auto before = documents_->Get("kb", "doc_old");
  ASSERT_TRUE(before);
  // Ingestion went through the same embedder, so its batches have to be skipped when counting
  // those of the re-embedding.
  const size_t batches_before = embedder_->batches().size();

  auto result = reembed();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Documents, 1);
  EXPECT_FALSE(result->DimensionChanged);
  const auto batches = embedder_->batches();
  // 70 chunks in batches of at most 32 make 32, 32 and 6. A batch for either of the other
  // documents would show up here as well.
  EXPECT_THAT(std::vector<size_t>(batches.begin() + batches_before, batches.end()), ElementsAre(32, 32, 6));
  using Step = std::pair<int64_t, int64_t>;  // done, total
  std::vector<Step> steps;
  for (const auto& step : progress_) {
    EXPECT_EQ(step.FileName, "doc_old.txt");
    steps.emplace_back(step.Done, step.Total);
  }
  // The first report comes before anything is embedded, then one follows each batch with the
  // running count: 0, 32, 64, 70.
  EXPECT_THAT(steps, ElementsAre(Step{0, 70}, Step{32, 70}, Step{64, 70}, Step{70, 70}));

  EXPECT_TRUE(embedded_by_current_model("doc_old"));
  EXPECT_EQ(entries("chunk:"), texts);
  EXPECT_EQ(entries("chunkmeta:"), metadata);
  EXPECT_EQ(std::pair(vectors_of("doc_unknown"), vectors_of("doc_new")), untouched);
  auto after = documents_->Get("kb", "doc_old");
  ASSERT_TRUE(after);
  // The model's name is the only field allowed to change, so the earlier record with that one
  // field replaced must equal the new record.
  before->EmbeddingModel = "new";
  EXPECT_EQ(*after, *before);

  // The new model's vector of a chunk's text finds that chunk; its text still finds it by keyword.
  auto chunk = store_->DocumentChunks("kb", "doc_old");
  ASSERT_TRUE(chunk);
  auto hits = store_->Search("kb", embedder_->VectorOf((*chunk)[5].Text), 1);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].ID, "doc_old_000005");
  EXPECT_NEAR((*hits)[0].Score, 1, 1e-9);
  // 70 + 2 + 2 chunks make 74. The new vectors replaced the old ones, so the count did not grow,
  // and the dimension is still 4.
  EXPECT_EQ(store_->ListCollections()->front(), (CollectionInfo{"kb", 4, 74}));

  // With nothing stale left, a second run succeeds with zero documents and sends no batch to the
  // embedder.
  auto again = reembed();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Documents, 0);
  EXPECT_EQ(embedder_->batches().size(), batches.size());
}

// Two stale documents of two batches each: the embedder's batches 0-1 are the first's, 2-3 the
// second's.
TEST_F(ReembedTest, AFailureOrCancelPartWayLeavesEachDocumentFullyOldOrFullyNew) {
  // Batch numbers count from the start of the re-embedding, and -1 means that the event does not
  // happen. first_new says whether "doc_a" was finished before the run stopped.
  struct Case {
    std::string label;
    int fail_batch;
    int cancel_at_batch;
    int model_change_at_batch;
    std::string error;
    bool first_new;
  };
  // Forty chunks make batches of 32 and 8. The range in the message counts within one document, so
  // batch 1 and batch 3 both report 32-40. Cancelling at batch 2 stops at the start of "doc_b",
  // when "doc_a" is already written.
  const Case cases[] = {
      {"the first document fails", 1, -1, -1, "重新嵌入失败: embedding batch 32-40 failed: boom", false},
      {"the second document fails", 3, -1, -1, "重新嵌入失败: embedding batch 32-40 failed: boom", true},
      {"cancelled in the first document", -1, 1, -1, "重新嵌入已取消", false},
      {"cancelled in the second document", -1, 2, -1, "重新嵌入已取消", true},
      {"the model changes within the first document", -1, -1, 1,
       R"(重新嵌入失败: embedding model changed from "new" to "newer" while re-embedding)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    ingest("doc_a", 40);
    ingest("doc_b", 40);
    const auto old_b = vectors_of("doc_b");
    const auto old_a = vectors_of("doc_a");
    switch_model("new");
    // Ingesting two documents took four batches, so the re-embedding's batch 1 is the embedder's
    // batch 5. The failures are set up after ingestion, which has to succeed.
    const size_t offset = embedder_->batches().size();
    Context ctx = Context::background().with_cancel();
    embedder_->fail_batch = c.fail_batch < 0 ? -1 : static_cast<int>(offset) + c.fail_batch;
    embedder_->before_batch = [&, offset](int batch) {
      // For a case with -1 the sum is 3, a batch that ingestion has already used, so the condition
      // does not come true. The hook refers to this iteration's variables; the next SetUp replaces
      // the embedder before another batch is sent.
      if (batch == static_cast<int>(offset) + c.cancel_at_batch) ctx.cancel();
      if (batch == static_cast<int>(offset) + c.model_change_at_batch) embedder_->model = "newer";
    };

    auto result = reembed(ctx);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    embedder_->model = "new";
    // Vectors and recorded model are checked together: a document with new vectors under the old
    // name, or the reverse, would be searched wrongly from then on.
    if (c.first_new) {
      EXPECT_TRUE(embedded_by_current_model("doc_a"));
      EXPECT_EQ(recorded_model("doc_a"), "new");
    } else {
      EXPECT_EQ(vectors_of("doc_a"), old_a);
      EXPECT_EQ(recorded_model("doc_a"), "old");
    }
    // In none of the cases does the run get through "doc_b", so it must be unchanged throughout.
    EXPECT_EQ(vectors_of("doc_b"), old_b);
    EXPECT_EQ(recorded_model("doc_b"), "old");
  }
}

TEST_F(ReembedTest, ANewDimensionReembedsTheWholeCollectionAtOnce) {
  ingest("doc_old", 40);
  embedder_->model = "";
  // Another word than in "doc_old", because the paragraphs are numbered alike: with the same word,
  // paragraph 2 of both documents would have equal texts and the search below could return either.
  ingest("doc_unknown", 3, "zebra");
  switch_model("new", 8);

  auto result = reembed();
  ASSERT_TRUE(result) << result.error().message();
  // "doc_unknown" is not stale, yet it is counted: a collection has a single dimension, so its
  // vectors of length 4 cannot stay beside new ones of length 8.
  EXPECT_EQ(result->Documents, 2);
  EXPECT_TRUE(result->DimensionChanged);
  EXPECT_EQ(store_->ListCollections()->front(), (CollectionInfo{"kb", 8, 43}));
  for (const char* document : {"doc_old", "doc_unknown"}) {
    SCOPED_TRACE(document);
    EXPECT_TRUE(embedded_by_current_model(document));
    // The document without a recorded model gains one here, since the model that made its vectors
    // is now known.
    EXPECT_EQ(recorded_model(document), "new");
  }
  auto chunk = store_->DocumentChunks("kb", "doc_unknown");
  ASSERT_TRUE(chunk);
  auto hits = store_->Search("kb", embedder_->VectorOf((*chunk)[2].Text), 1);
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_EQ((*hits)[0].ID, "doc_unknown_000002");
}

// The unknown document is embedded last, after the stale one was fully embedded.
TEST_F(ReembedTest, ANewDimensionIsWrittenOnlyWhenEveryDocumentIsEmbedded) {
  struct Case {
    std::string label;
    int fail_batch;  // counted from the re-embedding's first batch
    bool cancel;
    size_t max_held;
    std::string error;
  };
  // "doc_old" takes batches 0 and 1, so batch 2 is the three chunks of "doc_unknown", reported as
  // 0-3. The new vectors need 43 * 8 * 8 = 2752 bytes with eight-byte doubles, and the last case
  // allows one byte less.
  const Case cases[] = {
      {"the last document fails", 2, false, kMaxHeldVectorBytes, "重新嵌入失败: embedding batch 0-3 failed: boom"},
      {"cancelled at the last document", -1, true, kMaxHeldVectorBytes, "重新嵌入已取消"},
      {"too large to hold", -1, false, 43 * 8 * sizeof(double) - 1,
       "重新嵌入失败: 新的嵌入模型向量维度不同（8），知识库过大，无法一次重新嵌入；请新建知识库并重新上传文档"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    ingest("doc_old", 40);
    embedder_->model = "";
    ingest("doc_unknown", 3);
    // Both snapshots are taken before the switch, so they hold what a failed run has to leave in
    // place.
    const auto vectors = entries("vector:");
    const auto records = entries("docmeta:");
    switch_model("new", 8);
    const int offset = static_cast<int>(embedder_->batches().size());
    Context ctx = Context::background().with_cancel();
    embedder_->fail_batch = c.fail_batch < 0 ? -1 : offset + c.fail_batch;
    embedder_->before_batch = [&](int batch) {
      if (c.cancel && batch == offset + 2) ctx.cancel();
    };

    auto result = reembed(ctx, c.max_held);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(store_->ListCollections()->front(), (CollectionInfo{"kb", 4, 43}));
    EXPECT_EQ(entries("vector:"), vectors);
    EXPECT_EQ(entries("docmeta:"), records);
    // A query of the old length must still be answered: the collection keeps working with its
    // former vectors after the failure.
    auto old_query = store_->Search("kb", std::vector<double>{1, 0, 0, 0}, 3);
    ASSERT_TRUE(old_query) << old_query.error().message();
    EXPECT_EQ(old_query->size(), 3u);
  }
}

TEST_F(ReembedTest, RetrievalSearchesStaleDocumentsByKeywordAndSaysSoOnce) {
  ingest("doc_old", 1, "kiwi");
  switch_model("new");
  ingest("doc_new", 1, "fig");
  StaleDocuments stale(documents_);
  quenlo::testing::LogCapture logs;
  const std::string message = "[rag] documents embedded by another model are searched by keyword only";

  auto first = stale.Of("kb", "new");
  EXPECT_THAT(*first, ElementsAre("doc_old"));
  // The second call has to give back the set it kept, and the single log line shows that it did
  // not warn again.
  EXPECT_EQ(stale.Of("kb", "new"), first) << "kept between queries";
  ASSERT_EQ(logs.count(message), 1u);
  auto said = logs.find(message);
  EXPECT_EQ(quenlo::testing::field(*said, "collection"), "kb");
  EXPECT_EQ(quenlo::testing::field(*said, "model"), "new");
  EXPECT_EQ(quenlo::testing::field(*said, "documents"), 1);

  // A query the stale chunk's new vector would match exactly: only the keyword side finds it.
  auto chunk = store_->DocumentChunks("kb", "doc_old");
  ASSERT_TRUE(chunk);
  const auto query = embedder_->VectorOf((*chunk)[0].Text);
  // The stale set is passed along with the query, so those documents are held back from the vector
  // side. A vector score of zero marks a hit that came from the keywords.
  auto hybrid = [&](const std::string& text) {
    std::vector<std::pair<std::string, bool>> found;  // chunk, whether a vector hit
    auto hits = store_->HybridSearch("kb", query, text, 5, -1, *stale.Of("kb", "new"));
    EXPECT_TRUE(hits) << hits.error().message();
    // A failed search is recorded above and then treated as an empty list, so the lambda still
    // returns something to compare.
    for (const auto& hit : hits.value_or(std::vector<HybridSearchResult>{})) {
      found.emplace_back(hit.ID, hit.VectorScore != 0);
    }
    return found;
  };
  // With no words to match, the stale chunk is out of reach, even though the query is exactly its
  // vector under the new model.
  EXPECT_THAT(hybrid(""), ElementsAre(std::pair{std::string("doc_new_000000"), true}));
  EXPECT_THAT(hybrid("kiwi"), ::testing::Contains(std::pair{std::string("doc_old_000000"), false}));
  EXPECT_EQ(logs.count(message), 1u);

  // The kept set follows the catalogue and the model in force.
  embedder_->model = "old";
  // Back to the vectors of the old model, so that the next document is stale from the moment it is
  // stored.
  embedder_->shift = 0;
  ingest("doc_old2", 1);
  EXPECT_THAT(*stale.Of("kb", "new"), ElementsAre("doc_old", "doc_old2"));
  EXPECT_EQ(logs.count(message), 2u) << "the set changed";
  ASSERT_TRUE(DeleteDocument({store_.get(), documents_.get(), embedder_.get()}, "kb", "doc_old2"));
  EXPECT_THAT(*stale.Of("kb", "new"), ElementsAre("doc_old"));
  // Staleness depends on the model asked about: with "old" in force, the document made by "new" is
  // the stale one.
  EXPECT_THAT(*stale.Of("kb", "old"), ElementsAre("doc_new"));
  // The embedder was left on the old model above; re-embedding takes the model in force from it.
  switch_model("new");
  ASSERT_TRUE(reembed());
  EXPECT_THAT(*stale.Of("kb", "new"), IsEmpty());
  EXPECT_THAT(*stale.Of("kb", ""), IsEmpty());
}

}  // namespace
}  // namespace quenlo::rag
