// The encryption of rows stored in plaintext: by older versions, or by an older run without its
// key. Each text field is judged on its own: one that is empty or already carries the "enc:"
// prefix stays as it is, any other is encrypted. Rows are gathered first and the cursor
// closed, then written in batches, one transaction per batch.
#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "store/migrate.h"
#include "store/settings.h"

namespace quenlo::store {
namespace {

constexpr size_t kBatchSize = 200;

// The new stored values of a row's encrypted fields, followed by the row's id.
template <size_t N>
struct RowUpdate {
  std::array<std::string, N + 1> values;
  const std::string& id() const { return values.back(); }
};

bool is_stored_encrypted(std::string_view value) {
  return value.starts_with(secrets::kEncryptedPrefix);
}

// The id and `fields` of the rows of `table` where any of them still holds plaintext, judged
// as is_stored_encrypted does. SQLite skips the other rows itself, so a start with nothing left
// to encrypt reads none out.
std::string select_plaintext_rows(std::string_view table, std::initializer_list<std::string_view> fields) {
  std::vector<std::string> plaintext;
  for (std::string_view field : fields) {
    plaintext.push_back(fmt::format("({0} <> '' AND substr({0}, 1, {1}) <> '{2}')", field,
                                    secrets::kEncryptedPrefix.size(), secrets::kEncryptedPrefix));
  }
  return fmt::format("SELECT id, {} FROM {} WHERE {}", fmt::join(fields, ", "), table,
                     fmt::join(plaintext, " OR "));
}

// Reads the id (column 0) and N encrypted fields (columns 1..N) of a row; returns the update
// when at least one field needs encrypting. NULL fields are written back as empty text. A
// field that fails to encrypt keeps its plaintext until the next start.
template <size_t N>
std::optional<RowUpdate<N>> plan_update(const Statement& row, const secrets::Key& key) {
  RowUpdate<N> update;
  bool needed = false;
  for (size_t field = 0; field < N; ++field) {
    std::string stored = row.text(static_cast<int>(field + 1));
    if (stored.empty() || is_stored_encrypted(stored)) {
      update.values[field] = std::move(stored);
      continue;
    }
    auto encrypted = secrets::encryptField(stored, key);
    needed = needed || encrypted.has_value();
    update.values[field] = encrypted ? std::move(*encrypted) : std::move(stored);
  }
  update.values[N] = row.text(0);
  if (!needed) return std::nullopt;
  return update;
}

template <size_t N>
Result<std::vector<RowUpdate<N>>> plan_updates(Database& db, const std::string& select,
                                               std::string_view query_context,
                                               std::string_view scan_context,
                                               const secrets::Key& key) {
  std::vector<RowUpdate<N>> updates;
  auto rows = query(db, Context::background(), select);
  if (!rows) return wrap(rows.error(), query_context);
  auto read = for_each_row(*rows, scan_context, scan_context, [&](const Statement& row) -> Status {
    if (auto update = plan_update<N>(row, key)) updates.push_back(std::move(*update));
    return {};
  });
  if (!read) return fail(read.error());
  return updates;
}

// Writes the updates in transactions of kBatchSize rows. A row that fails to update is logged
// and keeps its plaintext; a batch that cannot begin or commit stops the migration, which then
// runs again at the next start.
template <size_t N>
Status apply_updates(Database& db, const char* update_sql, const std::vector<RowUpdate<N>>& updates,
                     std::string_view failure_message) {
  for (size_t start = 0; start < updates.size(); start += kBatchSize) {
    auto lease = db.acquire(Context::background());
    if (!lease) return fail(lease.error());
    auto transaction = Transaction::begin(**lease);
    if (!transaction) return wrap(transaction.error(), "begin transaction");
    auto statement = (*lease)->prepare(update_sql);
    if (!statement) return fail(statement.error());
    size_t end = std::min(updates.size(), start + kBatchSize);
    for (size_t index = start; index < end; ++index) {
      const RowUpdate<N>& update = updates[index];
      auto bound = std::apply([&](const auto&... values) { return statement->bind(values...); },
                              update.values);
      Status written = bound ? statement->run() : bound;
      statement->reset();
      if (!written) log::error(failure_message, {{"id", update.id()}, log::err(written.error())});
    }
    if (auto committed = transaction->commit(); !committed) {
      return wrap(committed.error(), "commit transaction");
    }
  }
  return {};
}

}  // namespace

Status migrateEncryptExistingData(Database& db, const secrets::Key& key) {
  auto done = GetSetting(db, kSettingEncryptionMigrationDone);
  const bool first_pass = !done || *done != "yes";

  auto conversations = plan_updates<2>(db, select_plaintext_rows("conversations", {"title", "summary"}),
                                       "migrate conversations", "scan conversation", key);
  if (!conversations) return fail(conversations.error());
  auto messages = plan_updates<8>(
      db,
      select_plaintext_rows("messages", {"content", "thinking_content", "search_results", "images",
                                         "attachments", "tool_calls", "knowledge_sources", "tool_steps"}),
      "migrate messages", "scan message", key);
  if (!messages) return fail(messages.error());
  if (!first_pass && conversations->empty() && messages->empty()) return {};

  log::info("[db] starting encryption migration for existing plaintext data");
  if (auto written = apply_updates(db, "UPDATE conversations SET title = ?, summary = ? WHERE id = ?",
                                   *conversations, "[db] failed to encrypt conversation title");
      !written) {
    return wrap(written.error(), "encrypt conversations");
  }
  if (auto written = apply_updates(db,
                                   "UPDATE messages SET content = ?, thinking_content = ?, "
                                   "search_results = ?, images = ?, attachments = ?, "
                                   "tool_calls = ?, knowledge_sources = ?, tool_steps = ? WHERE id = ?",
                                   *messages, "[db] failed to encrypt message");
      !written) {
    return wrap(written.error(), "encrypt messages");
  }

  log::info("[db] encryption migration completed",
            {{"conversations", static_cast<int64_t>(conversations->size())},
             {"messages", static_cast<int64_t>(messages->size())}});
  auto marked = db.execute(Context::background(),
                           "INSERT OR REPLACE INTO settings (key, value) VALUES "
                           "('encryption_migration_done', 'yes')");
  if (!marked) return wrap(marked.error(), "mark migration done");
  return {};
}

}  // namespace quenlo::store
