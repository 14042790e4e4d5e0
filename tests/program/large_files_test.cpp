// Files at the sizes the page offers, through the program's own bridge as the page sends them:
// a large document streamed and ingested whole with its progress, a cancelled one that leaves
// nothing behind, and chat attachments at each kind's limit.
#include <gmock/gmock.h>

#include <array>
#include <future>

#include "document_fixtures.h"
#include "pdfutil/pdf_text.h"
#include "program_fixture.h"
#include "rag/chunker.h"
#include "rag/upload_checks.h"

namespace quenlo::app::testing {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMiB = 1024 * 1024;

bool anyModelReady(const std::vector<Json>& statuses) {
  return std::ranges::any_of(statuses, [](const Json& s) { return s.value("model_ready", false); });
}

// Numbered lines of prose up to `size` bytes: every line differs, so a lost or doubled piece
// changes the chunks.
std::string notes(size_t size) {
  std::string text;
  text.reserve(size + 128);
  for (size_t line = 0; text.size() < size; ++line) {
    text += fmt::format("Line {:09d} of the field notes: the river rose {} centimetres overnight.\n", line, line % 97);
    if (line % 40 == 39) text += '\n';
  }
  text.resize(size);
  return text;
}

int64_t chunksOf(std::string text, const Json& config) {
  rag::CleanText(text);
  int64_t count = 0;
  rag::ForEachChunk(text, rag::UploadChunkOptions(config["rag_chunk_size"], config["rag_chunk_overlap"]),
                    [&](std::string) { return ++count, true; });
  return count;
}

size_t filesIn(const std::filesystem::path& folder) {
  if (!std::filesystem::exists(folder)) return 0;
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

class LargeFilesTest : public ::testing::Test {
 protected:
  void start(const Json& config = Json::object()) {
    folder.writeConfig(config);
    program = std::make_unique<Program>(folder.path(), std::map<std::string, std::string>{{"STAND_IN_PIECE_MS", "1"}});
    ASSERT_TRUE(program->waitUntilReady()) << program->output();
    program->events().waitFor("server:status", anyModelReady);
  }

  std::string uploadFile(const std::string& name, const std::string& bytes) {
    quenlo::testing::write_file(work.path() / name, bytes);
    auto answer = program->upload(work.path() / name);
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    return answer.contains("result") ? answer["result"]["upload_id"].get<std::string>() : "";
  }

  std::vector<Json> progressOf(const std::string& id, const std::function<bool(const Json&)>& until) const {
    auto events = program->events().waitFor("rag:progress", [&](const std::vector<Json>& all) {
      return std::ranges::any_of(all, [&](const Json& e) { return e["task_id"] == id && until(e); });
    });
    std::erase_if(events, [&](const Json& e) { return e["task_id"] != id; });
    return events;
  }

  std::filesystem::path spool() const { return folder.path() / "data" / "uploads"; }

  AppFolder folder;
  quenlo::testing::TempDir work;
  std::unique_ptr<Program> program;
};

TEST_F(LargeFilesTest, A150MegabyteDocumentIsStreamedAndStoredWhole) {
  start();
  const auto config = program->call("GetConfig")["result"];
  // A scan-sized PDF: 150 MB on disk, its pages' text a small part of it, so the whole file
  // crosses the bridge and is read and parsed while embedding stays short.
  std::vector<std::string> pages;
  for (int page = 0; page < 600; ++page) {
    pages.push_back(fmt::format("Survey page {} records the river at {} centimetres and the eastern bank eroding.",
                                page, page % 97));
  }
  const std::string pdf = quenlo::testing::make_pdf(pages, "", 150 * kMiB);
  const int64_t expected = chunksOf(pdfutil::ExtractTextWithFallback(pdf, ""), config);
  const std::string id = uploadFile("survey.pdf", pdf);
  ASSERT_FALSE(id.empty());

  EXPECT_EQ(program->call("IngestUpload", {"default", id, "survey.pdf", "application/pdf"}), (Json{{"result", nullptr}}));
  auto documents = program->call("ListDocuments", {"default"})["result"];
  ASSERT_EQ(documents.size(), 1u) << documents.dump();
  EXPECT_EQ(documents[0]["chunk_count"], expected);
  EXPECT_EQ(documents[0]["file_size"], pdf.size());

  auto progress = progressOf(id, [&](const Json& e) { return e["done"] == expected; });
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front()["done"], 0);
  EXPECT_EQ(progress.back()["done"], expected);
  EXPECT_TRUE(std::ranges::all_of(progress, [&](const Json& e) { return e["total"] == expected; }));
  EXPECT_EQ(filesIn(spool()), 0u);
  // Taken once: the same upload cannot be stored twice.
  EXPECT_EQ(program->call("IngestUpload", {"default", id, "survey.pdf", "application/pdf"})["error"],
            "未找到上传的文件（可能已取消）");
}

TEST_F(LargeFilesTest, ACancelledUploadLeavesNoChunksNoRecordAndNoFile) {
  start({{"rag_chunk_size", 128}});
  const std::string id = uploadFile("diary.md", notes(8 * kMiB));
  auto ingest = std::async(std::launch::async, [&] {
    return program->call("IngestUpload", {"default", id, "diary.md", "text/markdown"});
  });
  progressOf(id, [](const Json& e) { return e["done"] > 0; });
  EXPECT_EQ(program->call("CancelKnowledgeTask", {id}), (Json{{"result", nullptr}}));
  EXPECT_EQ(ingest.get(), (Json{{"error", "上传已取消"}}));
  EXPECT_EQ(program->call("ListDocuments", {"default"})["result"], Json::array());
  EXPECT_EQ(program->call("ListKnowledgeBases")["result"][0]["vector_count"], 0);
  EXPECT_EQ(filesIn(spool()), 0u);

  // A file the page drops before ingesting it goes as well.
  const std::string dropped = uploadFile("draft.md", "a draft");
  EXPECT_EQ(filesIn(spool()), 1u);
  program->call("CancelKnowledgeTask", {dropped});
  EXPECT_EQ(filesIn(spool()), 0u);
}

struct AttachmentCase {
  std::string label;
  std::vector<std::array<std::string, 3>> files;  // type, name, MIME type
  size_t bytes;                                    // of each file: the kind's limit
};

class AttachmentLimitTest : public LargeFilesTest, public ::testing::WithParamInterface<AttachmentCase> {};

// Each kind at its limit in a message of its own (four images at once, as the page allows).
TEST_P(AttachmentLimitTest, ReachesTheEngineAndIsStored) {
  quenlo::testing::write_gguf_file(folder.path() / "models" / "mmproj-Tiny-Chat.gguf",
                                   {.projector = true, .vision = true, .audio = true, .video = true});
  start({{"context_size", 32768}});
  Json attachments = Json::array();
  Json summaries = Json::array();
  for (const auto& [type, name, mime] : GetParam().files) {
    std::string bytes = type == "pdf" ? "%PDF-1.4\n" : "";
    bytes.resize(GetParam().bytes, 'x');
    Json attachment = {{"type", type}, {"name", name}, {"mime_type", mime}, {"upload_id", uploadFile(name, bytes)}};
    if (type == "audio") attachment["format"] = "wav";
    attachments.push_back(attachment);
    summaries.push_back({{"type", type}, {"name", name}, {"mime_type", mime}});
  }
  EXPECT_EQ(program->call("SendMessage", {{{"conversation_id", ""}, {"content", "what is this?"},
                                           {"search_mode", "off"}, {"attachments", attachments}}}),
            (Json{{"result", nullptr}}));
  auto stream = program->events().waitFor("chat:stream", [&](const std::vector<Json>& events) {
    return !events.empty() && (events.back()["type"] == "done" || events.back()["type"] == "error");
  }, 280s);
  ASSERT_FALSE(stream.empty());
  ASSERT_EQ(stream.back()["type"], "done") << stream.back().dump().substr(0, 500);
  auto stored = std::ranges::find_if(stream, [](const Json& e) { return e["type"] == "user_message"; });
  ASSERT_NE(stored, stream.end());
  EXPECT_EQ((*stored)["content"]["attachments"], summaries);
  // Images are sent once, as attachments; the message's image list is made from them.
  const auto images = (*stored)["content"].value("images", std::string());
  const bool imageMessage = GetParam().files.front()[0] == "image";
  EXPECT_EQ(images.empty() ? 0 : Json::parse(images).size(), imageMessage ? GetParam().files.size() : 0u);
  EXPECT_EQ(filesIn(spool()), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    EachKind, AttachmentLimitTest,
    ::testing::Values(
        AttachmentCase{"FourImages",
                       {{"image", "a.png", "image/png"}, {"image", "b.png", "image/png"},
                        {"image", "c.png", "image/png"}, {"image", "d.png", "image/png"}},
                       20 * kMiB},
        AttachmentCase{"Audio", {{"audio", "talk.wav", "audio/wav"}}, 50 * kMiB},
        AttachmentCase{"Video", {{"video", "clip.mp4", "video/mp4"}}, 100 * kMiB},
        AttachmentCase{"Pdf", {{"pdf", "paper.pdf", "application/pdf"}}, 50 * kMiB}),
    [](const ::testing::TestParamInfo<AttachmentCase>& info) { return info.param.label; });

}  // namespace
}  // namespace quenlo::app::testing
