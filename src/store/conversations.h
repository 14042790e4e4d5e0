// Conversation records: create, read, list, rename, delete, and the running summary that the
// chat engine keeps for long conversations. Titles and summaries are stored encrypted; without
// a data key a write of a non-empty one fails (secrets::kKeyUnavailable) and writes nothing.
// Plaintext left by older versions reads back as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "secrets/secrets.h"
#include "store/database.h"
#include "store/records.h"

namespace quenlo::store {

// Inserts a conversation. An empty ID gets a new UUID and unset times get the current time,
// all written back into `conversation`. 10 s deadline.
Status CreateConversation(Database& db, Conversation& conversation, const secrets::Key& key);

// One conversation with its summary. A missing one is an error of kind kNoRows.
Result<Conversation> GetConversation(Database& db, std::string_view id, const secrets::Key& key);

// All conversations, most recently updated first (without their summaries). With `titles`, the
// titles read before are not decrypted again.
Result<std::vector<Conversation>> ListConversations(Database& db, const secrets::Key& key,
                                                    secrets::FieldMemo* titles = nullptr);

// Stores the title and sets UpdatedAt to now (also in `conversation`). An unknown ID changes
// nothing and is no error. 10 s deadline.
Status UpdateConversation(Database& db, Conversation& conversation, const secrets::Key& key);

// Deletes a conversation and its messages in one transaction. An unknown ID is no error.
// 10 s deadline for the whole transaction.
Status DeleteConversation(Database& db, std::string_view id);

// Stores the summary (encrypted like the title). 10 s deadline.
Status UpdateConversationSummary(Database& db, std::string_view id, std::string_view summary,
                                 const secrets::Key& key);

// The summary, empty when none was written. A missing conversation is an error (kNoRows).
Result<std::string> GetConversationSummary(Database& db, std::string_view id,
                                           const secrets::Key& key);

}  // namespace quenlo::store
