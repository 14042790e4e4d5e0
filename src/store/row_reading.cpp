/*
 * Builds records from rows by column number, so the numbers here must match the order of
 * kMessageColumns.
 */
#include "store/row_reading.h"

#include "common/quote_text.h"

namespace quenlo::store {

Result<SystemTime> read_time(const Statement& row, int column, std::string_view column_name) {
  std::string text = row.text(column);
  auto time = parse_db_time(text);
  if (!time) return failf("column {}: invalid time text {}", column_name, quoteText(text));
  return *time;
}

// Column 3 is not read here: the caller gives the content, as SearchMessages does after decrypting
// it.
Result<Message> read_stored_message(const Statement& row, std::string content) {
  Message message{
      .ID = row.text(0),
      .ConversationID = row.text(1),
      .Role = row.text(2),
      .Content = std::move(content),
      .ThinkingContent = row.text(4),
      .ThinkingDuration = row.real(5),
      .SearchResults = row.text(6),
      .Images = row.text(7),
      .Attachments = row.text(8),
      .ToolCalls = row.text(9),
      .ToolCallID = row.text(10),
      .KnowledgeSources = row.text(12),
      .ToolSteps = row.text(13),
  };
  // Read apart from the other columns because its text may not parse, and then the whole row is
  // refused.
  auto created = read_time(row, 11, "created_at");
  if (!created) return fail(created.error());
  message.CreatedAt = *created;
  return message;
}

Result<Message> read_stored_message(const Statement& row) { return read_stored_message(row, row.text(3)); }

}  // namespace quenlo::store
