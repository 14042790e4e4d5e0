// Message records. The six text fields that carry conversation text (content, reasoning,
// search results, images, attachments, tool calls) are stored encrypted; without a data key a
// message with any of them non-empty is refused (secrets::kKeyUnavailable). Everything else is
// plain.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "secrets/secrets.h"
#include "store/database.h"
#include "store/records.h"

namespace quenlo::store {

// How many of the newest messages a search looks through.
inline constexpr int64_t kSearchScanLimit = 500;

// Inserts a message. An empty ID gets a new UUID and an unset CreatedAt the current time,
// both written back into `message`, which keeps its plaintext. A message whose conversation
// does not exist is refused by the foreign key. 10 s deadline.
Status CreateMessage(Database& db, Message& message, const secrets::Key& key);

// The messages of a conversation, oldest first; an unknown conversation gives none. 10 s.
Result<std::vector<Message>> GetMessagesByConversation(Database& db, std::string_view conversation_id,
                                                       const secrets::Key& key);

// One message; a missing one is an error of kind kNoRows. 10 s deadline.
Result<Message> GetMessage(Database& db, std::string_view id, const secrets::Key& key);

// An unknown ID is no error. 10 s deadline.
Status DeleteMessage(Database& db, std::string_view id);

// The messages among the newest kSearchScanLimit whose content holds `query`, ignoring case,
// newest first. Content is encrypted, so the search runs in memory, not in SQL. 10 s deadline.
Result<std::vector<Message>> SearchMessages(Database& db, std::string_view query,
                                            const secrets::Key& key);

}  // namespace quenlo::store
