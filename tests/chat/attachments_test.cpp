// Attachment conversion: document blocks, cutting of long texts, media parts.
#include <gtest/gtest.h>

#include "chat/attachments.h"

namespace quenlo::chat {
namespace {

// Converts attachments into a chat message and checks which form the content takes: one string for
// documents, a list of parts once media are present. The part-type helper reads only the list form
// and throws on a string, so using it also checks that choice. Cutting of long texts and PDF
// extraction are tested directly as well.
std::vector<std::string> partTypes(const llm::ChatMessage& message) {
  std::vector<std::string> out;
  for (const auto& part : std::get<std::vector<llm::ContentPart>>(message.content)) out.push_back(part.type);
  return out;
}

TEST(AttachmentsTest, LongTextsKeepHeadAndTail) {
  // 30,000 characters, of which the first 16,000 and the last 8,000 stay. Different letters show
  // that the 6,000 removed come from the middle.
  std::string text = std::string(16000, 'h') + std::string(6000, 'm') + std::string(8000, 't');
  EXPECT_EQ(truncateAttachmentText(text, "a.txt"),
            std::string(16000, 'h') + "\n\n[... a.txt 内容过长，已截断 6000 字符 ...]\n\n" + std::string(8000, 't'));
  std::string chinese;
  // Exactly 24,000 characters, the most that stays uncut, but 72,000 bytes in UTF-8.
  for (int i = 0; i < 24000; ++i) chinese += "字";
  EXPECT_EQ(truncateAttachmentText(chinese, "b"), chinese);  // characters, not bytes
}

TEST(AttachmentsTest, DocumentsJoinTheText) {
  // A PDF that cannot be read still leaves an empty block with its name, while an unknown type
  // leaves no trace.
  auto message = buildMessageFromAttachments(
      "user", "总结",
      {{.Type = "text", .Name = "a.txt", .MimeType = "text/plain", .Data = "alpha"},
       {.Type = "pdf", .Name = "b.pdf", .MimeType = "application/pdf", .Data = "bm90IGEgcGRm"},  // "not a pdf"
       {.Type = "zip", .Name = "c.zip", .Data = "ignored"}});
  EXPECT_EQ(message.role, "user");
  EXPECT_EQ(std::get<std::string>(message.content),
            "--- 附件: a.txt (text/plain) ---\nalpha\n--- 附件结束 ---\n\n"
            "--- 附件: b.pdf (application/pdf) ---\n\n--- 附件结束 ---\n\n总结");
}

TEST(AttachmentsTest, MediaBecomeParts) {
  auto image = buildMessageFromAttachments("user", "", {{.Type = "image", .Data = "data:image/png;base64,AA"}});
  EXPECT_EQ(partTypes(image), (std::vector<std::string>{"text", "image_url"}));
  EXPECT_EQ(image.ContentString(), "请描述这张图片");

  auto audio = buildMessageFromAttachments("user", "", {{.Type = "audio", .Data = "UklG", .Format = "wav"}});
  EXPECT_EQ(partTypes(audio), (std::vector<std::string>{"text", "input_audio"}));
  EXPECT_EQ(audio.ContentString(), "请转录这段音频");
  EXPECT_EQ(std::get<std::vector<llm::ContentPart>>(audio.content)[1].input_audio->format, "wav");

  // Video has no part type of its own here and travels as an image_url; the user's text replaces
  // the default request.
  auto video = buildMessageFromAttachments("user", "what happens?", {{.Type = "video", .Data = "data:video/mp4;base64,AA"}});
  auto parts = std::get<std::vector<llm::ContentPart>>(video.content);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].type, "image_url");
  EXPECT_EQ(parts[1].image_url->url, "data:video/mp4;base64,AA");

  // With neither text nor attachments there is no default request, just an empty string.
  EXPECT_EQ(std::get<std::string>(buildMessageFromAttachments("user", "", {}).content), "");
}

TEST(AttachmentsTest, PdfText) {
  EXPECT_EQ(extractPDFText("not base64!"), "");
  EXPECT_EQ(extractPDFText("bm90IGEgcGRm"), "");
  EXPECT_EQ(extractPDFText("JVBERi0xLjQKJSVFT0YK"), "[PDF文件无法提取文本内容]");  // a PDF without text
}

}  // namespace
}  // namespace quenlo::chat
