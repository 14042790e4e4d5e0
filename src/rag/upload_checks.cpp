/*
 * Turns the facts of an upload into the first message the user should see, or success. CheckUpload
 * and CheckUploadFile estimate the size from the Base64 length, while CheckUploadFacts takes it as
 * given; all three end in check_file, so the file rules are the same on each path. The functions
 * hold no state and can be called in any order.
 */
#include "rag/upload_checks.h"

#include <algorithm>
#include <array>

#include "common/utf8.h"
#include "rag/collection.h"
#include "rag/file_parser.h"

namespace quenlo::rag {
namespace {

constexpr std::array<std::string_view, 11> kAllowedMimeTypes = {
    "text/plain",       "text/markdown", "text/csv",  "application/json",   "application/xml",
    "text/xml",         "text/html",     "text/yaml", "application/x-yaml", "application/pdf",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document"};

Status check_file(std::string_view file_name, std::string_view mime_type, int64_t size) {
  const std::string extension = FileExtension(file_name);
  if (!IsAllowedUploadExtension(extension)) return failf("不支持的文件类型: {}", extension);
  // A missing MIME type passes, leaving the extension to decide. A type with parameters, such as
  // "text/plain; charset=utf-8", is refused because the list is matched exactly.
  if (!mime_type.empty() && !IsAllowedMimeType(mime_type)) return failf("不支持的 MIME 类型: {}", mime_type);
  // A file of exactly the limit is accepted.
  if (size > kMaxUploadBytes) return failf("文件大小超过限制（最大 {} MB）", kMaxUploadBytes / (1024 * 1024));
  return {};
}

}  // namespace

bool IsAllowedUploadExtension(std::string_view extension) {
  return IsTextExtension(extension) || IsCodeExtension(extension) || extension == ".pdf" || extension == ".docx";
}

bool IsAllowedMimeType(std::string_view mime_type) {
  return std::find(kAllowedMimeTypes.begin(), kAllowedMimeTypes.end(), mime_type) != kAllowedMimeTypes.end();
}

// Dividing first drops an incomplete group of four: 10 characters give 6 bytes. Padding is not
// subtracted, so the estimate can be up to two bytes high: "QQ==" gives 3 although it decodes to
// 1.
int64_t EstimateDecodedSize(size_t base64_length) { return static_cast<int64_t>(base64_length / 4) * 3; }

Status CheckUploadFacts(const UploadFacts& upload, const UploadReadiness& readiness) {
  if (!readiness.store_open) return fail(std::string(kKnowledgeBaseNotReady));
  if (!readiness.engine_ready) return fail(std::string(kEngineNotReady));
  if (auto file = check_file(upload.FileName, upload.MimeType, upload.Size); !file) return file;
  // Tested after the file, so an unsupported file is reported as such even when there is no
  // embedder.
  if (!readiness.embedder_present) return fail(std::string(kKnowledgeBaseNotReady));
  return {};
}

Status CheckUpload(const UploadRequest& request, const UploadReadiness& readiness) {
  // The facts are views into the request's strings, which outlive this call.
  return CheckUploadFacts({.FileName = request.FileName,
                           .MimeType = request.MimeType,
                           .Size = EstimateDecodedSize(request.ContentBase64.size())},
                          readiness);
}

Status CheckUploadFile(std::string_view file_name, std::string_view mime_type, size_t base64_length) {
  return check_file(file_name, mime_type, EstimateDecodedSize(base64_length));
}

Status CheckNewKnowledgeBaseName(std::string_view name) {
  if (name.empty()) return fail("知识库名称不能为空");
  // Counts code points, not bytes, so a Chinese character of three UTF-8 bytes counts once.
  if (utf8::count_code_points(name) > kMaxCollectionNameChars) return fail(std::string(kKnowledgeBaseNameTooLong));
  return {};
}

ChunkOptions UploadChunkOptions(int64_t rag_chunk_size, int64_t rag_chunk_overlap) {
  ChunkOptions options;
  // Capped before narrowing to int: 5000000000 becomes 2147483647 instead of wrapping round.
  options.chunk_size = rag_chunk_size > 0 ? static_cast<int>(std::min<int64_t>(rag_chunk_size, INT32_MAX)) : kDefaultChunkSize;
  options.overlap = rag_chunk_overlap >= 1 ? static_cast<int>(std::min<int64_t>(rag_chunk_overlap, INT32_MAX)) : kDefaultChunkOverlap;
  return options;
}

}  // namespace quenlo::rag
