// Chat attachments the page streamed through the upload route: such an attachment names its
// upload instead of carrying its data. Each file is taken from the spool and read once into the
// form a stored message keeps (a data URL for an image, Base64 for the rest), so the page never
// sends a large file inside a call and the program never holds it twice.
#pragma once

#include "bridge/upload_spool.h"
#include "chat/window_forms.h"
#include "common/error.h"

namespace quenlo::app {

// Fills the data of every attachment that names an upload, removing the uploads. Errors name
// the attachment: "<name>: 未找到上传的文件（可能已取消）", "<name>: read …". On an error the
// uploads of the other attachments are removed too.
Status takeUploadedAttachments(bridge::UploadSpool& spool, std::vector<chat::Attachment>& attachments);

// Removes the uploads the attachments name (a send that was refused).
void discardUploadedAttachments(bridge::UploadSpool& spool, const std::vector<chat::Attachment>& attachments);

// The data URLs of the image attachments: the message's images when the page sent each image
// once, as an attachment.
std::vector<std::string> imagesOf(const std::vector<chat::Attachment>& attachments);

}  // namespace quenlo::app
