// POST /api/upload: a file's raw bytes (Content-Type application/octet-stream), written to a new
// upload of the spool as they arrive, so no whole copy of the file is ever held in memory.
// Answers 200 {"result": {"upload_id", "size"}}; 413 {"error"} past the spool's limit (checked
// again while reading, for a body sent without a length); 415 for another media type. A page that
// gives up mid-way (an aborted request) leaves no file behind.
#include <fmt/format.h>

#include "bridge/routes.h"
#include "bridge/upload_spool.h"
#include "common/log.h"

namespace quenlo::bridge {

std::string upload_limit_text(int64_t max_bytes) {
  return fmt::format("文件大小超过限制（最大 {} MB）", max_bytes / (1024 * 1024));
}

std::string spool_full_text(int64_t total_bytes) {
  return fmt::format("待处理的上传已满（共 {} MB），请等其他上传处理完毕后再试", total_bytes / (1024 * 1024));
}

void serve_upload(UploadSpool& spool, const httplib::Request& request, httplib::Response& response,
                  const httplib::ContentReader& read_body) {
  // A type no HTML form can send, so a cross-site form post cannot reach the spool either.
  if (media_type(request) != "application/octet-stream") {
    response.set_header("Connection", "close");
    return answer_json(response, 415, {{"error", "upload: Content-Type must be application/octet-stream"}});
  }
  auto writer = spool.create();
  if (!writer) {
    log::error("[bridge] cannot store an upload", {log::err(writer.error())});
    response.set_header("Connection", "close");
    return answer_json(response, 500, {{"error", writer.error().message()}});
  }
  const bool received = read_body([&](const char* data, size_t size) { return writer->write(data, size); });
  if (!received) {
    response.set_header("Connection", "close");
    if (writer->overLimit()) return answer_json(response, 413, {{"error", upload_limit_text(spool.maxBytes())}});
    if (writer->spoolFull()) {
      log::warn("[bridge] upload refused: the spool is full", {{"received", writer->size()}});
      return answer_json(response, 507, {{"error", spool_full_text(spool.totalBytes())}});
    }
    if (!writer->diskError().empty()) {
      log::error("[bridge] cannot store an upload", {{"error", writer->diskError()}});
      return answer_json(response, 500, {{"error", "write upload file: " + writer->diskError()}});
    }
    log::warn("[bridge] upload ended before its last byte", {{"received", writer->size()}});
    return answer_json(response, 400, {{"error", "upload: the file did not arrive whole"}});
  }
  const int64_t size = writer->size();
  auto id = writer->finish();
  if (!id) return answer_json(response, 500, {{"error", id.error().message()}});
  answer_json(response, 200, {{"result", {{"upload_id", *id}, {"size", size}}}});
}

}  // namespace quenlo::bridge
