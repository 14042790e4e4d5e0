// Reading stored rows into records. Text columns that hold NULL (left by older versions) read
// as empty text; a time column must hold readable time text.
#pragma once

#include <string_view>

#include "common/error.h"
#include "common/time_text.h"
#include "store/records.h"
#include "store/sqlite.h"

namespace quenlo::store {

Result<SystemTime> read_time(const Statement& row, int column, std::string_view column_name);

// The message columns every read selects, in the order read_stored_message takes them.
inline constexpr std::string_view kMessageColumns =
    "id, conversation_id, role, content, thinking_content, thinking_duration, search_results, images, "
    "attachments, tool_calls, tool_call_id, created_at, knowledge_sources, tool_steps";

// A row of kMessageColumns, still in stored (encrypted) form.
Result<Message> read_stored_message(const Statement& row);
// The same with the content given, read (and decrypted) beforehand.
Result<Message> read_stored_message(const Statement& row, std::string content);

}  // namespace quenlo::store
