/*
 * Gives store tests a database that is opened through store::Init and a second, direct SQLite
 * connection to the same kind of file. StoreTest keeps the open store in db_, which open()
 * replaces and the make_ helpers dereference, so a test calls open() before it creates rows. RawDb
 * bypasses the store and hands back column values as SQLite holds them. Failed calls are recorded
 * as test failures, and only a failed open() also throws.
 */
#include "store/store_fixture.h"

namespace quenlo::testing {

RawDb::RawDb(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
  // Waits up to 5000 ms for a lock held by another connection, such as the store's own, before a
  // statement fails as busy.
  sqlite3_busy_timeout(db_, 5000);
}

RawDb::~RawDb() { sqlite3_close(db_); }

void RawDb::exec(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << "\n" << sql;
  // SQLite allocates the message, so it is released with its own function, which accepts the null
  // left after a success.
  sqlite3_free(message);
}

std::vector<std::optional<std::string>> RawDb::column(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db_);
  std::vector<std::optional<std::string>> values;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    // The text pointer is valid only until the next step, so it is copied here; a null pointer
    // stands for SQL NULL.
    values.push_back(text ? std::optional<std::string>(text) : std::nullopt);
  }
  sqlite3_finalize(stmt);
  return values;
}

std::optional<std::string> RawDb::value(const std::string& sql) {
  auto values = column(sql);
  EXPECT_FALSE(values.empty()) << "no row for " << sql;
  return values.empty() ? std::nullopt : values.front();
}

store::Database& StoreTest::open(const secrets::Key& key, store::Options options) {
  // Closes the previous database first, so a test can reopen the same path with another key or
  // other options.
  db_.reset();
  auto db = store::Init(db_path(), key, options);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
  // EXPECT_TRUE only records the failure; without the throw, the return below would dereference a
  // null db_.
  if (!db) throw std::runtime_error("cannot open the test database");
  db_ = std::move(*db);
  return *db_;
}

store::Conversation StoreTest::make_conversation(const std::string& title, SystemTime created) {
  store::Conversation conversation{.Title = title, .CreatedAt = created, .UpdatedAt = created};
  auto made = store::CreateConversation(*db_, conversation, kTestKey);
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
  return conversation;
}

store::Message StoreTest::make_message(const std::string& conversation_id, const std::string& role,
                                       const std::string& content, SystemTime created) {
  store::Message message{
      .ConversationID = conversation_id, .Role = role, .Content = content, .CreatedAt = created};
  auto made = store::CreateMessage(*db_, message, kTestKey);
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
  return message;
}

SystemTime ago(std::chrono::system_clock::duration ago) {
  return std::chrono::system_clock::now() - ago;
}

}  // namespace quenlo::testing
