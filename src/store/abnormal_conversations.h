// Conversations abandoned before their first user message (a send that failed at once, a
// window closed mid-start). They are found and removed at start-up once they are old enough
// that no send can still be filling them.
#pragma once

#include <chrono>
#include <vector>

#include "common/error.h"
#include "secrets/secrets.h"
#include "store/database.h"
#include "store/records.h"

namespace quenlo::store {

// How old a conversation without user messages must be before it counts as abandoned.
inline constexpr std::chrono::minutes kAbandonedAfter{5};

// Conversations with no user message created more than kAbandonedAfter ago, most recently
// updated first. Age is compared as points in time, whatever zone offset the stored text has.
Result<std::vector<AbnormalConversation>> FindAbnormalConversations(Database& db,
                                                                    const secrets::Key& key);

// Deletes what FindAbnormalConversations returns and gives back those actually removed, in
// the order found. A conversation that fails to delete is logged and left out.
Result<std::vector<AbnormalConversation>> CleanupAbnormalConversations(Database& db,
                                                                       const secrets::Key& key);

}  // namespace quenlo::store
