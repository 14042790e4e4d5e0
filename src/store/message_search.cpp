// SearchMessages: content is stored encrypted, so SQL cannot look inside it. The search reads
// the newest messages and matches in memory, reading and decrypting only the content of each
// row until it matches (the rest of a message is read and decrypted only for the messages
// returned).
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/utf8.h"
#include "store/messages.h"
#include "store/row_reading.h"

namespace quenlo::store {
namespace {

constexpr int kContentColumn = 3;  // of the columns read_stored_message takes, in its order

}  // namespace

Result<std::vector<Message>> SearchMessages(Database& db, std::string_view query_text,
                                            const secrets::Key& key) {
  auto rows = query(db, db.operation_context(),
                    fmt::format("SELECT {} FROM messages ORDER BY created_at DESC LIMIT ?", kMessageColumns),
                    kSearchScanLimit);
  if (!rows) return wrap(rows.error(), "search messages");
  const std::string needle = utf8::to_lower(query_text);
  std::vector<Message> found;
  int64_t scanned = 0;
  auto read = for_each_row(*rows, "scan message", "iterate messages", [&](const Statement& row) -> Status {
    ++scanned;
    std::string content = secrets::decryptField(row.text_view(kContentColumn), key);
    if (utf8::to_lower(content).find(needle) == std::string::npos) return {};
    auto message = read_stored_message(row, std::move(content));
    if (!message) return fail(message.error());
    decryptMessageDetails(*message, key);
    found.push_back(std::move(*message));
    return {};
  });
  if (!read) return fail(read.error());
  if (scanned == kSearchScanLimit) {
    // The query's length only: search text is the user's conversation and stays out of logs.
    log::warn("[store] SearchMessages reached scan limit, older matches may be truncated",
              {{"scanned", scanned},
               {"limit", kSearchScanLimit},
               {"query_length", static_cast<int64_t>(utf8::count_code_points(query_text))}});
  }
  return found;
}

}  // namespace quenlo::store
