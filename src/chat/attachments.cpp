/*
 * Builds one chat message from the user's text and attachments. Text and PDF attachments become
 * delimited blocks, shortened by truncateAttachmentText, that are placed ahead of the text, while
 * images, videos and audio are collected as separate parts. PDF data goes through decodeBase64 and
 * the PDF extractor first. Without media the result is a plain text message; otherwise it is a
 * list of parts with the text first, then images, then audio.
 */
#include "chat/attachments.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "chat/text_util.h"
#include "pdfutil/pdf_text.h"

namespace quenlo::chat {
namespace {

// Head and tail together must equal kMaxAttachmentChars, because the marker reports the removed
// count as the total minus that limit.
constexpr size_t kHeadChars = 16000;
constexpr size_t kTailChars = 8000;
constexpr std::string_view kPDFFallback = "[PDF文件无法提取文本内容]";

// Standard Base64 with "=" padding; nullopt for anything else.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    std::array<int, 4> v{};
    int padding = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      bool last = i + 4 == text.size();
      // Padding is accepted in the last group only, as its fourth character or as its third and
      // fourth together. "TQ==" passes, but in "TQ=A" the "=" falls through to value(), gives -1
      // and the whole text is refused.
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        ++padding;
        continue;
      }
      if (padding > 0 || (v[k] = value(c)) < 0) return std::nullopt;
    }
    // Four 6-bit values form 24 bits, and padded places stay 0. "TWE=" gives 19, 22, 4, 0, which
    // yields the bytes 77 and 97 ("Ma"); the one padding character suppresses the third byte.
    uint32_t bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(bits >> 16);
    if (padding < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

std::string documentBlock(const Attachment& attachment, std::string_view content) {
  return fmt::format("--- 附件: {} ({}) ---\n{}\n--- 附件结束 ---", attachment.Name, attachment.MimeType,
                     truncateAttachmentText(content, attachment.Name));
}

}  // namespace

// Lengths are counted in code points, while the cuts use their offsets into the text. For 30,000
// code points the head ends before number 16,000, the tail starts at number 22,000 (counting from
// 0), and the marker reports 6,000 removed.
std::string truncateAttachmentText(std::string_view text, std::string_view name) {
  auto points = codePoints(text);
  if (points.size() <= kMaxAttachmentChars) return std::string(text);
  auto head = text.substr(0, points[kHeadChars].offset);
  auto tail = text.substr(points[points.size() - kTailChars].offset);
  return fmt::format("{}\n\n[... {} 内容过长，已截断 {} 字符 ...]\n\n{}", head, name,
                     points.size() - kMaxAttachmentChars, tail);
}

std::string extractPDFText(std::string_view base64Data) {
  auto bytes = decodeBase64(base64Data);
  // Data that fails to decode is passed on as empty bytes, so the extractor decides the result in
  // that case too.
  return pdfutil::ExtractTextWithFallback(bytes ? *bytes : std::string(), kPDFFallback);
}

llm::ChatMessage buildMessageFromAttachments(const std::string& role, const std::string& text,
                                             const std::vector<Attachment>& attachments) {
  std::vector<std::string> documents;
  std::vector<std::string> images;
  std::vector<llm::InputAudio> audios;
  for (const auto& attachment : attachments) {
    if (attachment.Type == "text") {
      documents.push_back(documentBlock(attachment, attachment.Data));
    } else if (attachment.Type == "pdf") {
      documents.push_back(documentBlock(attachment, extractPDFText(attachment.Data)));
    } else if (attachment.Type == "image" || attachment.Type == "video") {
      // Videos travel in the same list as images and so become image_url parts as well.
      images.push_back(attachment.Data);
    } else if (attachment.Type == "audio") {
      audios.push_back({attachment.Data, attachment.Format});
    }
  }

  std::string content = text;
  if (!documents.empty()) {
    content = fmt::format("{}", fmt::join(documents, "\n\n"));
    if (!text.empty()) content += "\n\n" + text;
  }
  // A default request is filled in when media comes with no text or documents. The image wording
  // is tried first and makes content non-empty, so a mix of images and audio gets the image
  // request.
  if (content.empty() && !images.empty()) content = "请描述这张图片";
  if (content.empty() && !audios.empty()) content = "请转录这段音频";
  if (images.empty() && audios.empty()) return llm::NewTextMessage(role, content);

  std::vector<llm::ContentPart> parts{{.type = "text", .text = content.empty() ? "." : content}};
  for (const auto& image : images) parts.push_back({.type = "image_url", .image_url = llm::ImageURL{image}});
  for (const auto& audio : audios) parts.push_back({.type = "input_audio", .input_audio = audio});
  return llm::ChatMessage{.role = role, .content = std::move(parts)};
}

}  // namespace quenlo::chat
