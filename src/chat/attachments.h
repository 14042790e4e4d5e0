// Turning a message's attachments into request content: documents (text files, PDF text) go
// into the text as delimited blocks, images and videos become image parts, audio becomes
// audio parts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chat/window_forms.h"
#include "llm/wire_types.h"

namespace quenlo::chat {

inline constexpr size_t kMaxAttachmentChars = 24000;

// Texts over 24,000 characters keep their first 16,000 and last 8,000 with a marker between.
std::string truncateAttachmentText(std::string_view text, std::string_view name);

// The PDF's text, "[PDF文件无法提取文本内容]" when none can be extracted, "" for data that is
// not Base64 of a PDF.
std::string extractPDFText(std::string_view base64Data);

llm::ChatMessage buildMessageFromAttachments(const std::string& role, const std::string& text,
                                             const std::vector<Attachment>& attachments);

}  // namespace quenlo::chat
