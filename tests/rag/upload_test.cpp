// The knowledge-base operations of the window: upload checks with their exact messages, the
// configured chunking, knowledge-base and document deletion, and the retrieval switch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ingest_fakes.h"
#include "support/temp_dir.h"
#include "rag/key_layout.h"
#include "rag/knowledge_bases.h"

namespace quenlo::rag {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The state in which nothing but the file itself can be refused. Rows that test the readiness
// checks spell out their own.
constexpr UploadReadiness kReady{.store_open = true, .engine_ready = true, .embedder_present = true};

// The first two rows would fail several checks at once, and the message tells which one comes
// first: the store, then the engine, then the file type. "a.PDF" passes by its extension in
// capitals and is refused for its MIME type alone, while a missing MIME type is accepted. A
// missing embedder gives the same message as a missing store.
TEST(CheckUpload, RefusesInTheOrderOfItsChecks) {
  const struct {
    const char* label;
    UploadRequest request;
    UploadReadiness readiness;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"store missing", {.FileName = "a.exe"}, {.engine_ready = false}, "知识库未初始化"},
      {"engine starting", {.FileName = "a.exe"}, {.store_open = true}, "AI 服务未启动，无法生成嵌入向量"},
      {"executable", {.FileName = "notes.exe"}, kReady, "不支持的文件类型: .exe"},
      {"no extension", {.FileName = "README"}, kReady, "不支持的文件类型: "},
      {"pdf sent as image", {.FileName = "a.PDF", .MimeType = "image/png"}, kReady, "不支持的 MIME 类型: image/png"},
      {"pdf without type", {.FileName = "a.pdf"}, kReady, nullptr},
      {"word document",
       {.FileName = "a.docx", .MimeType = "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
       kReady, nullptr},
      {"source code", {.FileName = "main.rs", .MimeType = "text/plain"}, kReady, nullptr},
      {"no embedder", {.FileName = "a.txt"}, {.store_open = true, .engine_ready = true}, "知识库未初始化"},
  };
  for (const auto& c : cases) {
    auto checked = CheckUpload(c.request, c.readiness);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << c.label << ": " << checked.error().message();
    } else {
      // ASSERT, because the next line reads an error that exists only when the check refused.
      ASSERT_FALSE(checked) << c.label;
      EXPECT_EQ(checked.error().message(), c.error) << c.label;
    }
  }
}

TEST(CheckUploadFile, AllowsUpTo200MBDecoded) {
  // Integer division gives 69905066 whole groups, which decode to 209715198 bytes, two under the
  // limit. One more group of four characters would make 209715201, one byte over. The three extra
  // characters below do not complete a group.
  const size_t at_limit = 209715200 / 3 * 4;  // the longest Base64 text within 200 MB
  EXPECT_TRUE(CheckUploadFile("a.txt", "", at_limit));
  EXPECT_TRUE(CheckUploadFile("a.txt", "", at_limit + 3));  // a partial group is not counted
  auto over = CheckUploadFile("a.txt", "", at_limit + 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "文件大小超过限制（最大 200 MB）");
  // Both the type and the size are wrong here, and the type is reported, so it is checked first.
  EXPECT_EQ(CheckUploadFile("a.exe", "", at_limit + 4).error().message(), "不支持的文件类型: .exe");
}

TEST(UploadChunkOptions, FallsBackToTheDefaultsAndAllowsNoZeroOverlap) {
  const struct {
    int64_t size, overlap;
    // Zero and negative values fall back to 512 and 64. An overlap of 1 is the smallest that is
    // kept as given, since 0 counts as not set.
    int want_size, want_overlap;
  } cases[] = {{0, 0, 512, 64}, {-3, -1, 512, 64}, {1024, 1, 1024, 1}, {256, 128, 256, 128}};
  for (const auto& c : cases) {
    const ChunkOptions options = UploadChunkOptions(c.size, c.overlap);
    EXPECT_EQ(options.chunk_size, c.want_size) << c.size;
    EXPECT_EQ(options.overlap, c.want_overlap) << c.overlap;
    EXPECT_TRUE(options.separators.empty());
  }
}

// Each test gets a new store and a catalogue on the same database. Operations go through kb(),
// while some tests reach into the store or the catalogue directly to create states that the
// operations themselves do not produce.
class KnowledgeBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = VectorStore::Open("");
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
    documents_ = std::make_unique<DocumentStore>(store_->DB());
  }

  // A bundle of plain pointers into the fixture, cheap to make for each call.
  KnowledgeBase kb() { return {store_.get(), documents_.get(), &embedder_}; }

  // Gives the ID of the new document, or an empty string after recording a failure. The file name
  // is the same for all uploads, so the ID is what tells documents apart. The text goes through
  // encode(), so its length must be a multiple of three.
  std::string upload(const std::string& collection, const std::string& text) {
    auto result = UploadDocument(Context::background(), kb(), true,
                                 {.Collection = collection, .FileName = "a.txt", .ContentBase64 = encode(text)},
                                 config::DefaultConfig());
    EXPECT_TRUE(result) << result.error().message();
    return result ? result->DocumentID : "";
  }

  static std::string encode(const std::string& text) {
    // Texts here are multiples of three bytes long, so no fill is needed.
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Bytes after the last full group are not encoded: "abcd" would arrive as "abc".
    for (size_t i = 0; i + 2 < text.size(); i += 3) {
      const uint32_t group = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8) | uint8_t(text[i + 2]);
      for (int shift : {18, 12, 6, 0}) out += kAlphabet[(group >> shift) & 63];
    }
    return out;
  }

  // Counts stored keys directly, so a test can see vectors and chunks that the document list does
  // not show.
  size_t keys_with(const std::string& prefix) {
    size_t count = 0;
    EXPECT_TRUE(store_->DB().View([&](const ReadTxn& txn) {
      return txn.ScanPrefix(prefix, [&](std::string_view, std::string_view) {
        ++count;
        // Returning true keeps the scan going to the end of the prefix.
        return true;
      });
    }));
    return count;
  }

  testing::FakeEmbedder embedder_;
  std::unique_ptr<VectorStore> store_;
  std::unique_ptr<DocumentStore> documents_;
};

TEST_F(KnowledgeBaseTest, ReportsAnUnopenedKnowledgeBase) {
  // Holds no store. Each operation has to notice this before it looks at its other arguments, as
  // "x" and "d" name nothing.
  const KnowledgeBase none;
  EXPECT_EQ(ListKnowledgeBases(none).error().message(), "知识库未初始化");
  EXPECT_EQ(CreateKnowledgeBase(none, "x").error().message(), "知识库未初始化");
  EXPECT_EQ(DeleteKnowledgeBase(none, "x").error().message(), "知识库未初始化");
  EXPECT_EQ(ListDocuments(none, "x").error().message(), "知识库未初始化");
  EXPECT_EQ(DeleteDocument(none, "x", "d").error().message(), "知识库未初始化");
}

TEST_F(KnowledgeBaseTest, CreatesEmptyKnowledgeBasesThatTakeTheFirstUploadsDimension) {
  EXPECT_EQ(CreateKnowledgeBase(kb(), "").error().message(), "知识库名称不能为空");
  ASSERT_TRUE(CreateKnowledgeBase(kb(), "papers"));
  // A name of spaces passes the check that gave the message above and is refused with the store's
  // own error, so callers compare the error and not its text.
  EXPECT_TRUE(CreateKnowledgeBase(kb(), "  ").error().is(kEmptyCollectionName));
  EXPECT_TRUE(CreateKnowledgeBase(kb(), "papers").error().is(kCollectionExists));
  upload("papers", "abcdef");
  auto listed = ListKnowledgeBases(kb());
  ASSERT_TRUE(listed);
  // The base was created without a dimension and took 4 from the first upload's vectors. The six
  // bytes of text made one chunk.
  EXPECT_THAT(*listed, ElementsAre(CollectionInfo{"papers", 4, 1}));
}

TEST_F(KnowledgeBaseTest, DeletingAKnowledgeBaseRemovesItsDocumentsButNeverTheDefault) {
  upload("default", "abc");
  upload("work", "abcdef");
  upload("work", "ghijkl");
  // The name begins with "work", so a deletion that matched keys by the bare name would take this
  // base along.
  upload("workshop", "mnopqr");
  EXPECT_EQ(DeleteKnowledgeBase(kb(), "default").error().message(), "不能删除默认知识库");
  ASSERT_TRUE(DeleteKnowledgeBase(kb(), "work"));
  // Listing the documents of a deleted base gives an empty list, whereas deleting it a second time
  // is an error.
  EXPECT_THAT(*ListDocuments(kb(), "work"), IsEmpty());
  EXPECT_EQ(ListDocuments(kb(), "workshop")->size(), 1u);
  EXPECT_EQ(ListDocuments(kb(), "default")->size(), 1u);
  EXPECT_TRUE(DeleteKnowledgeBase(kb(), "work").error().is(kCollectionNotFound));
}

TEST_F(KnowledgeBaseTest, DeletesADocumentsChunksThenItsRecord) {
  const std::string first = upload("kb", "abcdef");
  const std::string second = upload("kb", "ghijkl");
  ASSERT_TRUE(DeleteDocument(kb(), "kb", first));
  EXPECT_EQ(ListDocuments(kb(), "kb")->size(), 1u);
  // Each of these short texts is a single chunk, so one vector is left for the remaining document.
  EXPECT_EQ(keys_with(keys::VectorPrefix("kb")), 1u);

  // The record already gone: the chunks still go.
  ASSERT_TRUE(documents_->Delete("kb", second));
  ASSERT_TRUE(DeleteDocument(kb(), "kb", second));
  EXPECT_EQ(keys_with(keys::VectorPrefix("kb")), 0u);
  EXPECT_EQ(keys_with(keys::ChunkPrefix("kb")), 0u);

  // A record whose knowledge base is gone is removed with the not-found error.
  ASSERT_TRUE(documents_->Put({.ID = "doc_1", .Collection = "gone"}));
  // The error is returned, yet the record is removed all the same; otherwise an orphaned record
  // could not be cleared from the list.
  EXPECT_TRUE(DeleteDocument(kb(), "gone", "doc_1").error().is(kCollectionNotFound));
  EXPECT_THAT(*ListDocuments(kb(), "gone"), IsEmpty());
}

TEST_F(KnowledgeBaseTest, ANewKnowledgeBaseNameFitsTheStoreKeys) {
  std::string longest;
  // Each of these characters takes three bytes in UTF-8, so the name is 300 bytes long. It is
  // accepted, which shows that the limit of 100 counts characters, not bytes.
  for (int i = 0; i < 100; ++i) longest += "知";
  EXPECT_TRUE(CreateKnowledgeBase(kb(), longest));
  EXPECT_EQ(CreateKnowledgeBase(kb(), longest + "x").error().message(), "知识库名称不能超过 100 个字符");
  // The store enforces the limit too, with an error of its own, for callers that do not come
  // through CreateKnowledgeBase.
  EXPECT_TRUE(store_->CreateCollection(longest + "x", 0).error().is(kCollectionNameTooLong));

  // An upload that would make such a base is refused before anything is embedded...
  auto refused = UploadDocument(Context::background(), kb(), true,
                                {.Collection = longest + "x", .FileName = "a.txt", .ContentBase64 = encode("abc")},
                                config::DefaultConfig());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "知识库名称不能超过 100 个字符");
  // No batch reached the embedder, so the name was refused before any embedding work was spent on
  // the upload.
  EXPECT_TRUE(embedder_.batches().empty());
  // ...while a base of that name made before the limit keeps taking uploads.
  const std::string older = longest + "older";
  // The record is written straight into the database because CreateCollection would refuse the
  // name. The upload then finds an existing base and has no new name to check.
  ASSERT_TRUE(store_->DB().Update([&](WriteTxn& txn) { return txn.Put(keys::Collection(older), EncodeCollectionRecord({})); }));
  upload(older, "abcdef");
  EXPECT_EQ(ListDocuments(kb(), older)->size(), 1u);
}

TEST_F(KnowledgeBaseTest, AFileUploadReportsItsBatchesAndACancelLeavesNothing) {
  quenlo::testing::TempDir dir;
  std::string text;
  // With the small chunk size set below, seventy paragraphs give enough chunks for a third batch.
  for (int i = 0; i < 70; ++i) text += fmt::format("Paragraph {} of the notes, long enough to be a chunk.\n\n", i);
  quenlo::testing::write_file(dir / "notes.md", text);
  config::Config config = config::DefaultConfig();
  config.rag_chunk_size = 60;
  const FileUpload file{.Collection = "kb", .FileName = "notes.md", .Path = dir / "notes.md",
                        .Size = static_cast<int64_t>(text.size())};

  std::vector<std::pair<int64_t, int64_t>> reports;
  auto stored = UploadDocumentFile(Context::background(), kb(), true, file, config,
                                   [&](int64_t done, int64_t total) { reports.emplace_back(done, total); });
  ASSERT_TRUE(stored) << stored.error().message();
  // Taken from the result, so the expected reports do not depend on how the splitter cuts the
  // text.
  const int64_t total = stored->TotalChunks;
  // The list below is right only for three batches, that is for 65 to 96 chunks. With 64 or fewer,
  // the last report would come earlier.
  ASSERT_GT(total, 64);
  EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{0, total}, {32, total}, {64, total}, {total, total}}));

  // Cancelled after its first batch: none of the second upload's chunks and no record stay.
  const size_t chunks_before = keys_with(keys::ChunkPrefix("kb"));
  const Context ctx = Context::background().with_cancel();
  auto cancelled = UploadDocumentFile(ctx, kb(), true, file, config, [&](int64_t done, int64_t) {
    // The first report, with zero done, comes before any embedding. Waiting for a positive count
    // lets one batch finish, so there is work to discard.
    if (done > 0) ctx.cancel();
  });
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(kCanceled)) << cancelled.error().message();
  EXPECT_EQ(keys_with(keys::ChunkPrefix("kb")), chunks_before);
  EXPECT_EQ(ListDocuments(kb(), "kb")->size(), 1u);

  // The file's own size is what the limit is checked against.
  FileUpload huge = file;
  // The file on disk is still the small one; the Size field alone causes the refusal.
  huge.Size = kMaxUploadBytes + 1;
  EXPECT_EQ(UploadDocumentFile(Context::background(), kb(), true, huge, config, {}).error().message(),
            "文件大小超过限制（最大 200 MB）");
}

TEST(UploadDocument, WrapsIngestionFailuresForTheUser) {
  auto opened = VectorStore::Open("");
  ASSERT_TRUE(opened);
  testing::FakeEmbedder embedder;
  // The first batch fails. The text is "hi", a single chunk, hence the range 0-1 in the message.
  // The bundle has no catalogue, and the upload still gets as far as embedding.
  embedder.fail_batch = 0;
  auto result = UploadDocument(Context::background(), {opened->get(), nullptr, &embedder}, true,
                               {.Collection = "kb", .FileName = "a.txt", .ContentBase64 = "aGk="}, config::DefaultConfig());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "上传文档失败: embedding batch 0-1 failed: boom");
}

TEST(ActiveKnowledgeBase, IsSetWithoutCheckingThatItExists) {
  // The function receives a configuration and a name but no store, so it has nothing to look the
  // name up in. A test of existence is left to the caller.
  const config::Config config = WithActiveKnowledgeBase(config::DefaultConfig(), "not-created-yet");
  EXPECT_EQ(config.rag_active_kb, "not-created-yet");
}

TEST(RAGSwitch, TurnsWebSearchOffWhenRetrievalGoesOn) {
  const struct {
    const char* search_mode;
    bool enable;
    const char* want_mode;
    // True only when the call really changed the mode: a search that was already off is not
    // reported as disabled. Turning retrieval off leaves the search mode as it was.
    bool disabled;
  } cases[] = {{"auto", true, "off", true}, {"on", true, "off", true}, {"off", true, "off", false},
               {"auto", false, "auto", false}};
  for (const auto& c : cases) {
    config::Config config = config::DefaultConfig();
    config.search_mode = c.search_mode;
    const RAGSwitch result = WithRAGEnabled(config, c.enable);
    EXPECT_EQ(result.config.rag_enabled, c.enable) << c.search_mode;
    EXPECT_EQ(result.config.search_mode, c.want_mode) << c.search_mode;
    EXPECT_EQ(result.search_disabled, c.disabled) << c.search_mode;
  }
}

}  // namespace
}  // namespace quenlo::rag
