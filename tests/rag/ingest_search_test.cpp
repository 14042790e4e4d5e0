// Ingestion against the stand-in engine's embeddings, then hybrid search: documents of several
// kinds go in through the upload path, and a question finds the chunk that answers it. The
// engine runs with the CPU micro-batch of 32, so every chunk is longer than one embedding input
// may be and reaches the engine in pieces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "document_fixtures.h"
#include "llm/client.h"
#include "rag/knowledge_bases.h"
#include "stand_in_process.h"

namespace quenlo::rag {
namespace {

// Three bytes become four characters of six bits each, and a shorter tail is filled up with '='.
// The two bytes "hi" form the group 0x686900, whose indexes 26, 6 and 36 give "aGk=".
std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte above 0x7F would otherwise widen to a negative
    // number and set the bits of its neighbours. PDF and DOCX bytes do pass through here.
    const uint32_t group = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(group >> shift) & 63];
  }
  // The loop stops with zero, one or two bytes left. One byte yields two characters and two fills,
  // two bytes yield three characters and one fill. The group stays below 2^24, so its top index
  // needs no mask.
  if (i + 1 == bytes.size()) {
    const uint32_t group = uint8_t(bytes[i]) << 16;
    out += std::string{kAlphabet[group >> 18], kAlphabet[(group >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const uint32_t group = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += std::string{kAlphabet[group >> 18], kAlphabet[(group >> 12) & 63], kAlphabet[(group >> 6) & 63], '='};
  }
  return out;
}

// A paragraph on one subject, long enough to fill most of a chunk.
std::string paragraph_about(const std::string& sentence) {
  // Whole sentences are added until 500 bytes are reached, so the text ends with a space and
  // overshoots by less than one repetition.
  std::string text;
  while (text.size() < 500) text += sentence + " ";
  return text;
}

TEST(IngestAndSearch, FindsTheChunkThatAnswersAQuestion) {
  testing::StandInOptions options = {};
  options.models = {{"Chat-Q4_K_M.gguf"}};
  options.preset = "[chat]\nmodel = {models_dir}/Chat-Q4_K_M.gguf\n";
  options.flags = {"--embedding", "--pooling", "mean", "-ub", "32"};
  options.env["STAND_IN_LOAD_SECONDS"] = "0.05";
  auto engine = testing::StandInProcess::start(options);
  ASSERT_TRUE(engine) << engine.error();

  auto opened = VectorStore::Open("");
  ASSERT_TRUE(opened) << opened.error().message();
  DocumentStore documents((*opened)->DB());
  ClientEmbedder embedder(std::make_shared<llm::Client>((*engine)->base_url(), ""), "");
  // The name matches the [chat] section of the preset above, which is how the engine knows the
  // model.
  embedder.SetCurrentModelFn([] { return std::string("chat"); });
  // The bundle holds plain pointers, so the store, the catalogue and the embedder must outlive it.
  const KnowledgeBase kb{opened->get(), &documents, &embedder};
  config::Config config = config::DefaultConfig();

  const std::string garden = paragraph_about("Tomatoes in the garden need sunlight, compost and regular watering.");
  const std::string taxes = paragraph_about("The quarterly tax return must be filed before the deadline.");
  const std::string bikes = paragraph_about("Bicycle chains should be cleaned and oiled after riding in rain.");
  const std::string trains = paragraph_about("Night trains cross the mountains while passengers sleep in bunks.");
  // notes.md carries two subjects, so two of the questions below must find different chunks of one
  // document. The DOCX goes in without a MIME type. The PDF gets 120 characters, enough for one
  // whole sentence about night trains and part of the next.
  const struct {
    const char* name;
    std::string bytes;
    const char* mime;
  } uploads[] = {
      {"notes.md", garden + "\n\n" + taxes, "text/markdown"},
      {"manual.docx", testing::make_docx({bikes}), ""},
      {"travel.pdf", testing::make_pdf({trains.substr(0, 120)}), "application/pdf"},
  };
  for (const auto& upload : uploads) {
    auto result = UploadDocument(Context::background(), kb, true,
                                 {.Collection = "default", .FileName = upload.name,
                                  .ContentBase64 = base64(upload.bytes), .MimeType = upload.mime},
                                 config);
    ASSERT_TRUE(result) << upload.name << ": " << result.error().message();
  }

  auto listed = ListDocuments(kb, "default");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);

  const struct {
    const char* question;
    const char* source;
    const char* words;
  } questions[] = {
      {"how often should tomatoes get watering in the garden", "notes.md", "Tomatoes"},
      {"when is the quarterly tax return deadline", "notes.md", "quarterly tax"},
      {"cleaning bicycle chains after rain", "manual.docx", "Bicycle chains"},
      {"sleeping on night trains", "travel.pdf", "Night trains"},
  };
  for (const auto& q : questions) {
    // Embed takes a batch; with one text in it, the front vector is the question's.
    const std::vector<std::string> query = {q.question};
    auto vector = embedder.Embed(Context::background(), query);
    ASSERT_TRUE(vector) << vector.error().message();
    auto hits = (*opened)->HybridSearch("default", vector->front(), q.question, 3, 0.05);
    ASSERT_TRUE(hits) << hits.error().message();
    ASSERT_FALSE(hits->empty()) << q.question;
    // The source alone cannot tell the tomato chunk from the tax chunk, as both come from
    // notes.md, so the words are checked as well.
    EXPECT_EQ(hits->front().Metadata.at("source"), q.source) << q.question;
    EXPECT_THAT(hits->front().ChunkContent, ::testing::HasSubstr(q.words)) << q.question;
  }
}

}  // namespace
}  // namespace quenlo::rag
