// What may be uploaded into a knowledge base, checked before any decoding or parsing: the file
// type by extension and by the MIME type the window reports, and the size of the decoded file.
// The messages are shown to the user as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "rag/chunker.h"

namespace quenlo::rag {

inline constexpr int64_t kMaxUploadBytes = 209715200;  // 200 MB
inline constexpr std::string_view kKnowledgeBaseNotReady = "知识库未初始化";
inline constexpr std::string_view kEngineNotReady = "AI 服务未启动，无法生成嵌入向量";
inline constexpr std::string_view kKnowledgeBaseNameTooLong = "知识库名称不能超过 100 个字符";

// The text and code extensions, ".pdf" and ".docx".
bool IsAllowedUploadExtension(std::string_view extension);
// The eleven text, markup, PDF and Word MIME types; "" is not among them.
bool IsAllowedMimeType(std::string_view mime_type);
// The decoded size of a Base64 text of this length: (length / 4) × 3.
int64_t EstimateDecodedSize(size_t base64_length);

struct UploadRequest {
  std::string Collection;
  std::string FileName;
  std::string ContentBase64;
  std::string MimeType;  // may be empty
};

// What the application has ready for an upload.
struct UploadReadiness {
  bool store_open = false;     // the knowledge base opened at start-up
  bool engine_ready = false;   // a model is loaded and usable
  bool embedder_present = false;
};

// What is checked of an upload, however its bytes travel (Base64 in a call, or a streamed file).
struct UploadFacts {
  std::string_view FileName;
  std::string_view MimeType;
  int64_t Size = 0;  // of the decoded file
};

// The first failed check, in this order: "知识库未初始化", "AI 服务未启动，无法生成嵌入向量",
// "不支持的文件类型: <ext>", "不支持的 MIME 类型: <type>", "文件大小超过限制（最大 200 MB）",
// "知识库未初始化" (no embedder).
Status CheckUploadFacts(const UploadFacts& upload, const UploadReadiness& readiness);
// The same for a Base64 upload, its size estimated from the text's length.
Status CheckUpload(const UploadRequest& request, const UploadReadiness& readiness);

// The checks of the file alone: its type, its MIME type, its decoded size.
Status CheckUploadFile(std::string_view file_name, std::string_view mime_type, size_t base64_length);

// A name a new knowledge base may take: "知识库名称不能为空", "知识库名称不能超过 100 个字符".
Status CheckNewKnowledgeBaseName(std::string_view name);

// The configured chunking: a size of 0 or less is 512; an overlap below 1 is 64.
ChunkOptions UploadChunkOptions(int64_t rag_chunk_size, int64_t rag_chunk_overlap);

}  // namespace quenlo::rag
