// Stored messages in the form the engine takes them: tool calls and tool results as such,
// attachments and images as content parts the model can read (or plain text when it cannot),
// and the cleaning that leaves no tool call without its result and no answer without question.
#pragma once

#include <string>
#include <vector>

#include "chat/window_forms.h"
#include "common/error.h"
#include "llm/router_types.h"
#include "llm/wire_types.h"
#include "store/records.h"

namespace quenlo::chat {

// The text of a user message that carries only media.
inline constexpr std::string_view kDescribeImageText = "请描述这张图片";

// The message being answered: its text and the attachments sent with it now.
struct NewTurn {
  std::string text;
  std::vector<Attachment> attachments;
};

// Fails with the text the user sees when a new attachment needs an input the model lacks.
Status checkAttachmentsSupported(const std::vector<Attachment>& attachments, const llm::ModelCapabilities& caps);

bool hasStoredMedia(const store::Message& message);

// One stored message in request form. `isLast` marks the message being answered, whose text
// and attachments come from `turn`.
llm::ChatMessage toRequestMessage(const store::Message& message, bool isLast, const NewTurn& turn,
                                  const llm::ModelCapabilities& caps);

// Starts the history at its first user (or system) message, drops tool calls without a later
// result and results without their call, and keeps only the last of consecutive answers.
std::vector<llm::ChatMessage> cleanHistory(std::vector<llm::ChatMessage> history);

}  // namespace quenlo::chat
