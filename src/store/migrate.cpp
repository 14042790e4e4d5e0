/*
 * Creates the tables, adds columns an existing database lacks, removes old search triggers and
 * their table, logs the resulting columns and, given a key, encrypts plaintext rows. Migrate
 * drives these steps in a fixed order. The schema steps keep no record of having run: IF NOT
 * EXISTS, IF EXISTS and a look at the present columns let them repeat at each start.
 */
#include "store/migrate.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "common/quote_text.h"

namespace quenlo::store {
namespace {

// The tables as the first versions created them; later columns come from migrateAddColumns.
// idx_messages_created serves the message search, which reads the newest messages of all
// conversations: without it every search sorts the whole table.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS conversations (
  id TEXT PRIMARY KEY,
  title TEXT,
  created_at DATETIME,
  updated_at DATETIME
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  conversation_id TEXT,
  role TEXT,
  content TEXT,
  thinking_content TEXT,
  search_results TEXT,
  tool_calls TEXT,
  tool_call_id TEXT,
  created_at DATETIME,
  FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_messages_conversation_id ON messages(conversation_id);
CREATE INDEX IF NOT EXISTS idx_messages_conversation_created ON messages(conversation_id, created_at);
CREATE INDEX IF NOT EXISTS idx_messages_created ON messages(created_at);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT
);
)sql";

struct AddedColumn {
  const char* table;
  const char* name;
  const char* type;
};

// Columns added after the first versions, in the order they are added.
constexpr std::array<AddedColumn, 8> kAddedColumns = {{
    {"messages", "tool_calls", "TEXT"},
    {"messages", "tool_call_id", "TEXT"},
    {"messages", "thinking_duration", "REAL DEFAULT 0"},
    {"messages", "images", "TEXT"},
    {"messages", "attachments", "TEXT"},
    {"conversations", "summary", "TEXT"},
    {"messages", "knowledge_sources", "TEXT"},
    {"messages", "tool_steps", "TEXT"},
}};

// Serves both as the guard in GetTableColumns and as the list migrateAddColumns walks: an entry of
// kAddedColumns for a table not named here would be skipped without an error.
constexpr std::array<std::string_view, 2> kAllowedTables = {"conversations", "messages"};

// IF NOT EXISTS leaves a table that is already there untouched, so a column written only into
// kSchema reaches new databases alone; older ones need an entry in kAddedColumns.
Status create_schema(Database& db) {
  auto lease = db.acquire(Context::background());
  if (!lease) return fail(lease.error());
  return (*lease)->exec(kSchema);
}

}  // namespace

// The schema comes first because ALTER TABLE needs its table, and encryption last because it works
// on columns the second step may just have added, such as the conversation summary.
Status Migrate(Database& db, const secrets::Key& key) {
  if (auto created = create_schema(db); !created) return wrap(created.error(), "create schema");
  if (auto added = migrateAddColumns(db); !added) return added;
  dropFTS5Artifacts(db);
  logStartupSchema(db);
  if (key) {
    if (auto encrypted = migrateEncryptExistingData(db, key); !encrypted) {
      log::error("[db] failed to migrate encrypt existing data", {log::err(encrypted.error())});
    }
  }
  return {};
}

Result<std::set<std::string>> GetTableColumns(Database& db, std::string_view table) {
  if (std::find(kAllowedTables.begin(), kAllowedTables.end(), table) == kAllowedTables.end()) {
    return failf("table {} is not in allowed list", quoteText(table));
  }
  auto rows = query(db, Context::background(), "SELECT name FROM pragma_table_info(?)", table);
  if (!rows) return fail(rows.error());
  std::set<std::string> columns;
  auto read = for_each_row(*rows, "read column", "read columns", [&](const Statement& row) -> Status {
    columns.insert(row.text(0));
    return {};
  });
  if (!read) return fail(read.error());
  return columns;
}

Status migrateAddColumns(Database& db) {
  for (const std::string_view table : kAllowedTables) {
    auto existing = GetTableColumns(db, table);
    if (!existing) return wrap(existing.error(), fmt::format("read {} columns", table));
    for (const AddedColumn& column : kAddedColumns) {
      // Compares text, not pointers, since `table` is a string_view. In a new database tool_calls
      // and tool_call_id already exist, so six of the eight entries are added.
      if (column.table != table || existing->contains(column.name)) continue;
      // Only constant names from the table above ever reach this statement.
      std::string sql =
          fmt::format("ALTER TABLE {} ADD COLUMN {} {}", column.table, column.name, column.type);
      // Each column has its own statement and no transaction is opened here, so columns added
      // before a failure stay and the next start skips them.
      if (auto added = db.execute(Context::background(), sql); !added) {
        return wrap(added.error(), fmt::format("add column {}.{}", column.table, column.name));
      }
    }
  }
  return {};
}

void dropFTS5Artifacts(Database& db) {
  const Context context = Context::background();
  for (const char* trigger : {"DROP TRIGGER IF EXISTS messages_ai", "DROP TRIGGER IF EXISTS messages_ad",
                              "DROP TRIGGER IF EXISTS messages_au"}) {
    (void)db.execute(context, trigger);  // a trigger that cannot be dropped is harmless
  }
  // SQLite needs a virtual table's module to drop it, so this can fail; the table then stays and
  // the next start tries again.
  if (auto dropped = db.execute(context, "DROP TABLE IF EXISTS messages_fts"); !dropped) {
    log::error("[db] could not drop messages_fts table (FTS5 module unavailable)",
               {log::err(dropped.error())});
  }
  log::info("[db] cleaned up FTS5 triggers and virtual table");
}

void logStartupSchema(Database& db) {
  auto columns = GetTableColumns(db, "messages");
  if (!columns) {
    log::error("[db] failed to get messages schema", {log::err(columns.error())});
    return;
  }
  log::info("[db] messages table columns", {{"columns", fmt::format("{}", fmt::join(*columns, ", "))}});
}

}  // namespace quenlo::store
