/*
 * Converts conversations, messages and attachments between stored records, window structs and
 * JSON. The to_json and from_json overloads are found by the JSON library through argument lookup,
 * so nested lists convert element by element. Stored records first become window structs, with
 * times formatted as text, and are then serialized. Attachments are the one stored JSON text
 * decoded on that path; the other stored JSON texts pass through as strings.
 */
#include "chat/window_forms.h"

#include "chat/text_util.h"
#include "common/json_text.h"
#include "common/time_text.h"

namespace quenlo::chat {
namespace {

// Leaves `out` untouched when the key is absent or null, so the struct's default stays. A present
// value of the wrong type makes get_to throw, which the callers let through.
template <typename T>
void readKey(const Json& j, const char* key, T& out) {
  auto found = j.find(key);
  if (found != j.end() && !found->is_null()) found->get_to(out);
}

}  // namespace

void to_json(Json& j, const Conversation& value) {
  j = Json{{"id", value.ID}, {"title", value.Title}, {"created_at", value.CreatedAt},
           {"updated_at", value.UpdatedAt}};
}

// Must keep the same keys in the same order as to_json for Conversation above; a field added to
// one has to be added to the other.
std::string conversationListJson(const std::vector<Conversation>& list) {
  std::string out;
  out.reserve(list.size() * 160);
  out.push_back('[');
  for (const auto& conversation : list) {
    // The opening bracket alone makes the size 1, so a larger size means an entry is already
    // written and needs a comma before the next. An empty list comes out as [].
    if (out.size() > 1) out.push_back(',');
    out += R"({"id":)";
    json_text::append_quoted(out, conversation.ID);
    out += R"(,"title":)";
    json_text::append_quoted(out, conversation.Title);
    out += R"(,"created_at":)";
    json_text::append_quoted(out, conversation.CreatedAt);
    out += R"(,"updated_at":)";
    json_text::append_quoted(out, conversation.UpdatedAt);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

void to_json(Json& j, const AttachmentSummary& value) {
  j = Json{{"type", value.Type}, {"name", value.Name}, {"mime_type", value.MimeType}};
}

void to_json(Json& j, const Attachment& value) {
  j = Json{{"type", value.Type}, {"name", value.Name}, {"mime_type", value.MimeType},
           {"data", value.Data}};
  if (!value.Format.empty()) j["format"] = value.Format;
}

void to_json(Json& j, const Message& value) {
  j = Json{{"id", value.ID}, {"conversation_id", value.ConversationID}, {"role", value.Role},
           {"content", value.Content}};
  if (!value.ThinkingContent.empty()) j["thinking_content"] = value.ThinkingContent;
  if (value.ThinkingDuration != 0) j["thinking_duration"] = value.ThinkingDuration;
  // Written even when empty, unlike its neighbours. Json keeps insertion order, so the order of
  // these assignments is the key order in the output.
  j["search_results"] = value.SearchResults;
  if (!value.Images.empty()) j["images"] = value.Images;
  if (!value.Attachments.empty()) j["attachments"] = value.Attachments;
  j["created_at"] = value.CreatedAt;
  if (!value.KnowledgeSources.empty()) j["knowledge_sources"] = value.KnowledgeSources;
  if (!value.ToolSteps.empty()) j["tool_steps"] = value.ToolSteps;
}

void to_json(Json& j, const SendMessageParams& value) {
  j = Json{{"conversation_id", value.ConversationID}, {"content", value.Content},
           {"search_mode", value.SearchMode}};
  if (!value.Images.empty()) j["images"] = value.Images;
  if (!value.Attachments.empty()) j["attachments"] = value.Attachments;
}

void to_json(Json& j, const AbnormalConversation& value) {
  j = Json{{"id", value.ID}, {"title", value.Title}, {"reason", value.Reason}};
}

void to_json(Json& j, const StreamEvent& value) {
  j = Json{{"type", value.Type}, {"content", value.Content},
           {"conversation_id", value.ConversationID}};
}

void from_json(const Json& j, Attachment& value) {
  // find() on a non-object just reports no match, so without this check a number or string would
  // pass as an attachment with empty fields.
  if (!j.is_object()) throw Json::type_error::create(302, "attachment is not an object", &j);
  readKey(j, "type", value.Type);
  readKey(j, "name", value.Name);
  readKey(j, "mime_type", value.MimeType);
  readKey(j, "data", value.Data);
  readKey(j, "format", value.Format);
  readKey(j, "upload_id", value.UploadID);
}

void from_json(const Json& j, SendMessageParams& value) {
  readKey(j, "conversation_id", value.ConversationID);
  readKey(j, "content", value.Content);
  readKey(j, "search_mode", value.SearchMode);
  readKey(j, "images", value.Images);
  readKey(j, "attachments", value.Attachments);
}

// Parse errors and type errors share one base exception, so both end as nullopt. One bad element,
// such as the null in [null], rejects the whole list.
std::optional<std::vector<Attachment>> decodeAttachments(const std::string& text) {
  try {
    auto parsed = Json::parse(text);
    // The text null counts as an empty list; converting it to a vector would throw and give
    // nullopt instead.
    if (parsed.is_null()) return std::vector<Attachment>{};
    return parsed.get<std::vector<Attachment>>();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// An assistant message counts as soon as its tool calls are not blank, whatever its content holds.
bool isToolStep(const store::Message& message) {
  return message.Role == "tool" || (message.Role == "assistant" && !trimSpace(message.ToolCalls).empty());
}

Conversation toWindowConversation(const store::Conversation& conversation) {
  return Conversation{conversation.ID, conversation.Title, format_rfc3339(conversation.CreatedAt),
                      format_rfc3339(conversation.UpdatedAt)};
}

Message storeMsgToChat(const store::Message& message) {
  // Filled by position, so the order must follow the fields of Message; two swapped strings would
  // still compile. The empty braces stand for Attachments, filled below.
  Message out{message.ID,           message.ConversationID,   message.Role,
              message.Content,      message.ThinkingContent,  message.ThinkingDuration,
              message.SearchResults, message.Images,          {},
              format_rfc3339(message.CreatedAt), message.KnowledgeSources, message.ToolSteps};
  if (message.Attachments.empty()) return out;
  if (auto attachments = decodeAttachments(message.Attachments)) {
    for (const auto& attachment : *attachments) {
      // Only the three descriptive fields are copied, which keeps the attachment data out of what
      // the window gets.
      out.Attachments.push_back({attachment.Type, attachment.Name, attachment.MimeType});
    }
  }
  return out;
}

}  // namespace quenlo::chat
