// The forms in which the chat engine shows conversations and messages to the window, and the
// forms the window sends. Their JSON keys are what the page reads and writes; dates are RFC 3339
// text. Stored records (store/records.h) are converted here, never shown directly.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/records.h"

namespace quenlo::chat {

using Json = nlohmann::ordered_json;

struct Conversation {
  std::string ID;
  std::string Title;
  std::string CreatedAt;
  std::string UpdatedAt;
};

// An attachment without its data.
struct AttachmentSummary {
  std::string Type;
  std::string Name;
  std::string MimeType;
};

// What the window sends and what a user message stores, data included.
struct Attachment {
  std::string Type;      // "image", "audio", "video", "pdf" or "text"
  std::string Name;
  std::string MimeType;
  std::string Data;      // data URL (image), Base64 (audio, video, pdf), the text (text)
  std::string Format;    // audio file extension; left out of JSON when empty
  // Sent by the page instead of Data for a file it streamed to the program (JSON "upload_id");
  // the program fills Data from it before the message goes anywhere, and never writes it.
  std::string UploadID;
};

struct Message {
  std::string ID;
  std::string ConversationID;
  std::string Role;
  std::string Content;
  std::string ThinkingContent;    // left out when empty
  double ThinkingDuration = 0;    // seconds; left out when zero
  std::string SearchResults;      // stored JSON text of the hits, always written
  std::string Images;             // stored JSON text of the data URLs; left out when empty
  std::vector<AttachmentSummary> Attachments;  // left out when empty
  std::string CreatedAt;
  std::string KnowledgeSources;  // stored JSON text of the knowledge-base references; left out when empty
  std::string ToolSteps;         // stored JSON text of the tool calls; left out when empty
};

struct SendMessageParams {
  std::string ConversationID;  // empty for a new conversation
  std::string Content;
  std::string SearchMode;      // "off", "auto" or "on"
  std::vector<std::string> Images;
  std::vector<Attachment> Attachments;
};

struct AbnormalConversation {
  std::string ID;
  std::string Title;
  std::string Reason;
};

// The single payload of every "chat:stream" event.
struct StreamEvent {
  std::string Type;
  Json Content;  // any JSON value, null when the event carries none
  std::string ConversationID;
};

void to_json(Json& j, const Conversation& value);
// A list of conversations as JSON text, the same as json_text::write gives for it, written
// without building JSON values: the list runs to thousands of conversations.
std::string conversationListJson(const std::vector<Conversation>& list);
void to_json(Json& j, const AttachmentSummary& value);
void to_json(Json& j, const Attachment& value);
void to_json(Json& j, const Message& value);
void to_json(Json& j, const SendMessageParams& value);
void to_json(Json& j, const AbnormalConversation& value);
void to_json(Json& j, const StreamEvent& value);

// Readers take absent keys as empty and throw nlohmann::json::exception on a wrong type.
void from_json(const Json& j, Attachment& value);
void from_json(const Json& j, SendMessageParams& value);

// The stored attachments text as a list; nullopt when it is not a JSON list of attachments.
std::optional<std::vector<Attachment>> decodeAttachments(const std::string& text);

// An intermediate step of the search tool loop (a tool result, or an answer that only calls
// tools): neither shown in the window nor exported.
bool isToolStep(const store::Message& message);

Conversation toWindowConversation(const store::Conversation& conversation);
// storeMsgToChat: attachments that do not decode are left out without an error.
Message storeMsgToChat(const store::Message& message);

}  // namespace quenlo::chat
