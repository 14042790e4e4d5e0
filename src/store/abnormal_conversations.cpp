/*
 * Finds conversations that have no user message and deletes them. The search gathers its matches
 * into a vector, and the cleanup walks that vector, handing each id to DeleteConversation, which
 * runs a transaction of its own. One failed deletion therefore leaves the others unaffected, while
 * a failed search ends the cleanup before anything is deleted.
 */
#include "store/abnormal_conversations.h"

#include "common/log.h"
#include "common/utf8.h"
#include "store/conversations.h"
#include "store/row_reading.h"

namespace quenlo::store {

// The role test belongs in the join condition: a conversation holding only other roles, or no
// messages at all, then yields one row with a null m.id. Moved into the WHERE, it would contradict
// m.id IS NULL and nothing would match.
Result<std::vector<AbnormalConversation>> FindAbnormalConversations(Database& db,
                                                                    const secrets::Key& key) {
  // The age test runs here rather than in SQL: the stored times are local clock text with an
  // offset, and comparing them as text goes wrong across zone or daylight-saving changes.
  auto rows = query(db, Context::background(),
                    "SELECT c.id, c.title, c.created_at FROM conversations c "
                    "LEFT JOIN messages m ON m.conversation_id = c.id AND m.role = 'user' "
                    "WHERE m.id IS NULL ORDER BY c.updated_at DESC");
  if (!rows) return wrap(rows.error(), "find abnormal conversations");
  const SystemTime cutoff = std::chrono::system_clock::now() - kAbandonedAfter;
  std::vector<AbnormalConversation> found;
  auto read = for_each_row(*rows, "scan abnormal conversation", "iterate abnormal conversations",
                           [&](const Statement& row) -> Status {
                             auto created = read_time(row, 2, "created_at");
                             if (!created) return fail(created.error());
                             // The cutoff itself is still too young: at 12:00:00 a conversation
                             // created at 11:55:00 is skipped and one from 11:54:59 is listed.
                             if (*created >= cutoff) return {};
                             found.push_back({.ID = row.text(0),
                                              .Title = readableTitle(row.text(1), key),
                                              .Reason = std::string(kReasonNoUserMessages)});
                             return {};
                           });
  if (!read) return fail(read.error());
  return found;
}

Result<std::vector<AbnormalConversation>> CleanupAbnormalConversations(Database& db,
                                                                       const secrets::Key& key) {
  // The search's rows and their connection are released when it returns, so the deletions can
  // borrow one even from a pool of one.
  auto found = FindAbnormalConversations(db, key);
  if (!found) return found;
  std::vector<AbnormalConversation> removed;
  for (AbnormalConversation& conversation : *found) {
    if (auto deleted = DeleteConversation(db, conversation.ID); !deleted) {
      log::error("[cleanup] failed to delete abnormal conversation",
                 {{"id", conversation.ID}, log::err(deleted.error())});
      continue;
    }
    // The title is conversation text, stored encrypted: the log gets its length only.
    log::info("[cleanup] removed abnormal conversation",
              {{"id", conversation.ID},
               {"title_length", static_cast<int64_t>(utf8::count_code_points(conversation.Title))},
               {"reason", conversation.Reason}});
    // Moved last, because the log entry above still reads the id and title.
    removed.push_back(std::move(conversation));
  }
  return removed;
}

}  // namespace quenlo::store
