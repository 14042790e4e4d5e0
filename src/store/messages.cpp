#include "store/messages.h"

#include <chrono>

#include <fmt/format.h>

#include "store/row_reading.h"
#include "store/uuid.h"

namespace quenlo::store {

Status CreateMessage(Database& db, Message& message, const secrets::Key& key) {
  if (message.ID.empty()) message.ID = new_uuid();
  if (message.CreatedAt == kZeroTime) message.CreatedAt = std::chrono::system_clock::now();
  Message stored = message;
  if (auto encrypted = encryptMessage(stored, key); !encrypted) return wrap(encrypted.error(), "create message");
  auto inserted = db.execute(
      db.operation_context(),
      fmt::format("INSERT INTO messages ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", kMessageColumns),
      stored.ID, stored.ConversationID, stored.Role, stored.Content, stored.ThinkingContent,
      stored.ThinkingDuration, stored.SearchResults, stored.Images, stored.Attachments,
      stored.ToolCalls, stored.ToolCallID, format_db_time(stored.CreatedAt), stored.KnowledgeSources,
      stored.ToolSteps);
  if (!inserted) return wrap(inserted.error(), "create message");
  return {};
}

namespace {

// The conversation's rows in stored form. The connection goes back to the pool on return, so
// other calls can read while these are decrypted. Only a failed query is wrapped: a failed
// row keeps the text of the row that failed.
Result<std::vector<Message>> read_stored_messages(Database& db, std::string_view conversation_id) {
  auto rows = query(db, db.operation_context(),
                    fmt::format("SELECT {} FROM messages WHERE conversation_id = ? ORDER BY created_at ASC",
                                kMessageColumns),
                    conversation_id);
  if (!rows) return wrap(rows.error(), "get messages by conversation");
  std::vector<Message> messages;
  auto read = for_each_row(*rows, "scan message", "iterate messages", [&](const Statement& row) -> Status {
    auto message = read_stored_message(row);
    if (!message) return fail(message.error());
    messages.push_back(std::move(*message));
    return {};
  });
  if (!read) return fail(read.error());
  return messages;
}

}  // namespace

Result<std::vector<Message>> GetMessagesByConversation(Database& db, std::string_view conversation_id,
                                                       const secrets::Key& key) {
  auto messages = read_stored_messages(db, conversation_id);
  if (!messages) return fail(messages.error());
  // Decrypted once the rows are read: the time-out bounds the database's work, and a message
  // with large attachments takes seconds to decrypt, which would otherwise count against it
  // and leave its conversation unreadable on a slow machine.
  for (auto& message : *messages) decryptMessage(message, key);
  return messages;
}

Result<Message> GetMessage(Database& db, std::string_view id, const secrets::Key& key) {
  auto rows = query(db, db.operation_context(),
                    fmt::format("SELECT {} FROM messages WHERE id = ?", kMessageColumns),
                    id);
  if (!rows) return wrap(rows.error(), "get message");
  if (auto found = first_row(*rows); !found) return wrap(found.error(), "get message");
  auto message = read_stored_message(rows->row());
  if (!message) return wrap(message.error(), "get message");
  decryptMessage(*message, key);
  return message;
}

Status DeleteMessage(Database& db, std::string_view id) {
  // A DELETE that matches nothing still completes normally, which is why an unknown id counts as
  // success.
  auto deleted = db.execute(db.operation_context(), "DELETE FROM messages WHERE id = ?", id);
  if (!deleted) return wrap(deleted.error(), "delete message");
  return {};
}

}  // namespace quenlo::store
