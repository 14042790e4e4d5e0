/*
 * Reads and writes conversation rows, encrypting titles and summaries on the way in and opening
 * them on the way out. Writes encrypt before they borrow a connection, so a missing key fails
 * without touching the database, and they run under the operation deadline. Reads use a background
 * context, which sets no deadline. Deletion alone needs several statements to succeed together, so
 * it holds one connection and a transaction throughout.
 */
#include "store/conversations.h"

#include <chrono>

#include "store/row_reading.h"
#include "store/uuid.h"

namespace quenlo::store {
namespace {

// Expects the column order of ListConversations: id, title, created_at, updated_at. Errors go back
// without context because for_each_row adds "scan conversation" to them.
Result<Conversation> read_listed_conversation(const Statement& row, const secrets::Key& key,
                                              secrets::FieldMemo* titles) {
  const std::string stored = row.text(1);
  // Both branches must give displayable text. The memo returns none for a title it cannot open, so
  // the fixed sealed title takes its place here.
  Conversation conversation{.ID = row.text(0),
                            .Title = titles ? titles->open(stored, key).value_or(std::string(kSealedTitle))
                                            : readableTitle(stored, key)};
  auto created = read_time(row, 2, "created_at");
  if (!created) return fail(created.error());
  auto updated = read_time(row, 3, "updated_at");
  if (!updated) return fail(updated.error());
  conversation.CreatedAt = *created;
  conversation.UpdatedAt = *updated;
  return conversation;
}

}  // namespace

// The id and times are filled in before anything can fail, so they stay in the caller's object
// after an error, and a retry with that object inserts under the same id.
Status CreateConversation(Database& db, Conversation& conversation, const secrets::Key& key) {
  if (conversation.ID.empty()) conversation.ID = new_uuid();
  // One clock reading serves both fields, so a conversation with neither time set starts with
  // CreatedAt equal to UpdatedAt.
  auto now = std::chrono::system_clock::now();
  if (conversation.CreatedAt == kZeroTime) conversation.CreatedAt = now;
  if (conversation.UpdatedAt == kZeroTime) conversation.UpdatedAt = now;
  auto title = secrets::encryptField(conversation.Title, key);
  if (!title) return wrap(title.error(), "create conversation");
  auto inserted = db.execute(
      db.operation_context(),
      "INSERT INTO conversations (id, title, created_at, updated_at) VALUES (?, ?, ?, ?)",
      conversation.ID, *title, format_db_time(conversation.CreatedAt),
      format_db_time(conversation.UpdatedAt));
  if (!inserted) return wrap(inserted.error(), "create conversation");
  return {};
}

// The summary is column 2 here, which puts the times at 3 and 4 rather than at 2 and 3 as in the
// list query. A change to the SELECT must change these indexes too.
Result<Conversation> GetConversation(Database& db, std::string_view id, const secrets::Key& key) {
  auto rows = query(db, Context::background(),
                    "SELECT id, title, summary, created_at, updated_at FROM conversations WHERE id = ?",
                    id);
  if (!rows) return wrap(rows.error(), "get conversation");
  if (auto found = first_row(*rows); !found) return wrap(found.error(), "get conversation");
  // This refers to the statement inside `rows`, so `rows` must outlive it and must not be stepped
  // again while the columns are read.
  const Statement& row = rows->row();
  Conversation conversation{
      .ID = row.text(0),
      .Title = readableTitle(row.text(1), key),
      // A summary the key in use cannot open is no summary: its ciphertext must not reach a prompt.
      .Summary = secrets::openField(row.text(2), key).value_or(""),
  };
  auto created = read_time(row, 3, "created_at");
  if (!created) return wrap(created.error(), "get conversation");
  auto updated = read_time(row, 4, "updated_at");
  if (!updated) return wrap(updated.error(), "get conversation");
  conversation.CreatedAt = *created;
  conversation.UpdatedAt = *updated;
  return conversation;
}

// One row with an unreadable time fails the whole call; no partial list is returned.
Result<std::vector<Conversation>> ListConversations(Database& db, const secrets::Key& key,
                                                    secrets::FieldMemo* titles) {
  auto rows = query(db, Context::background(),
                    "SELECT id, title, created_at, updated_at FROM conversations ORDER BY updated_at DESC");
  if (!rows) return wrap(rows.error(), "list conversations");
  std::vector<Conversation> conversations;
  auto read = for_each_row(*rows, "scan conversation", "iterate conversations",
                           [&](const Statement& row) -> Status {
                             auto conversation = read_listed_conversation(row, key, titles);
                             if (!conversation) return fail(conversation.error());
                             conversations.push_back(std::move(*conversation));
                             return {};
                           });
  // for_each_row has already added the scan or iterate context, so the error is passed on without
  // a second wrap.
  if (!read) return fail(read.error());
  return conversations;
}

// Only the title and updated_at are written; a changed Summary or CreatedAt in `conversation` is
// ignored.
Status UpdateConversation(Database& db, Conversation& conversation, const secrets::Key& key) {
  auto title = secrets::encryptField(conversation.Title, key);
  if (!title) return wrap(title.error(), "update conversation");
  // Set after the encryption but before the write: a missing key leaves the caller's UpdatedAt
  // alone, while a failed UPDATE leaves it already advanced.
  conversation.UpdatedAt = std::chrono::system_clock::now();
  auto updated = db.execute(db.operation_context(),
                            "UPDATE conversations SET title = ?, updated_at = ? WHERE id = ?", *title,
                            format_db_time(conversation.UpdatedAt), conversation.ID);
  if (!updated) return wrap(updated.error(), "update conversation");
  return {};
}

Status DeleteConversation(Database& db, std::string_view id) {
  // The lease carries a single context, so waiting for a connection and all the statements draw on
  // the same deadline. It is declared before the transaction and so destroyed after it, which lets
  // the rollback run while the connection is still borrowed.
  auto lease = db.acquire(db.operation_context());
  if (!lease) return wrap(lease.error(), "begin transaction");
  auto transaction = Transaction::begin(**lease);
  if (!transaction) return wrap(transaction.error(), "begin transaction");
  // The messages go explicitly, not by the foreign key's cascade alone. On failure the
  // transaction rolls back as it goes out of scope.
  if (auto deleted = (*lease)->execute("DELETE FROM messages WHERE conversation_id = ?", id); !deleted) {
    return wrap(deleted.error(), "delete messages");
  }
  if (auto deleted = (*lease)->execute("DELETE FROM conversations WHERE id = ?", id); !deleted) {
    return wrap(deleted.error(), "delete conversation");
  }
  if (auto committed = transaction->commit(); !committed) {
    return wrap(committed.error(), "commit transaction");
  }
  return {};
}

// Leaves updated_at alone, so saving a summary does not move the conversation up the list. An
// unknown id matches no row and still succeeds. An empty summary is stored as empty text and needs
// no key.
Status UpdateConversationSummary(Database& db, std::string_view id, std::string_view summary,
                                 const secrets::Key& key) {
  auto encrypted = secrets::encryptField(summary, key);
  if (!encrypted) return wrap(encrypted.error(), "update conversation summary");
  auto updated = db.execute(db.operation_context(), "UPDATE conversations SET summary = ? WHERE id = ?",
                            *encrypted, id);
  if (!updated) return wrap(updated.error(), "update conversation summary");
  return {};
}

Result<std::string> GetConversationSummary(Database& db, std::string_view id,
                                           const secrets::Key& key) {
  auto rows = query(db, Context::background(), "SELECT summary FROM conversations WHERE id = ?", id);
  if (!rows) return wrap(rows.error(), "get conversation summary");
  if (auto found = first_row(*rows); !found) return wrap(found.error(), "get conversation summary");
  // A summary that cannot be opened comes back empty, just like one never written, so callers
  // cannot tell the two apart.
  return secrets::openField(rows->row().text(0), key).value_or("");
}

}  // namespace quenlo::store
