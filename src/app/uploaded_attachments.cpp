/*
 * Swaps the upload ID of each chat attachment for the file's content as Base64 text. A non-empty
 * UploadID marks work still to do: fill() clears it on success, so the loops pass over finished
 * attachments. imagesOf() reads only Data, so uploaded images have to be filled before it is
 * called.
 */
#include "app/uploaded_attachments.h"

#include "common/base64_file.h"

namespace quenlo::app {
namespace {

Status fill(bridge::UploadSpool& spool, chat::Attachment& attachment) {
  auto file = spool.take(attachment.UploadID);
  if (!file) return fail(file.error());
  // "image/png" gives "data:image/png;base64,"; other types get bare Base64.
  std::string prefix = attachment.Type == "image" ? fmt::format("data:{};base64,", attachment.MimeType) : "";
  auto data = Base64OfFile(file->path(), std::move(prefix));
  if (!data) return fail(data.error());
  attachment.Data = std::move(*data);
  // Cleared only once Data is set, so a failed attachment still names its upload.
  attachment.UploadID.clear();
  return {};
}

}  // namespace

Status takeUploadedAttachments(bridge::UploadSpool& spool, std::vector<chat::Attachment>& attachments) {
  for (auto& attachment : attachments) {
    if (attachment.UploadID.empty()) continue;
    if (auto filled = fill(spool, attachment); !filled) {
      discardUploadedAttachments(spool, attachments);  // the send fails; nothing may stay behind
      return wrap(filled.error(), attachment.Name);
    }
  }
  return {};
}

void discardUploadedAttachments(bridge::UploadSpool& spool, const std::vector<chat::Attachment>& attachments) {
  for (const auto& attachment : attachments) {
    if (!attachment.UploadID.empty()) spool.discard(attachment.UploadID);
  }
}

std::vector<std::string> imagesOf(const std::vector<chat::Attachment>& attachments) {
  std::vector<std::string> images;
  for (const auto& attachment : attachments) {
    if (attachment.Type == "image") images.push_back(attachment.Data);
  }
  return images;
}

}  // namespace quenlo::app
