// The database handle: files and connection settings, the connection pool, deadlines and
// lock waits.
#include <sys/stat.h>

#include <thread>

#include "store/kept_read.h"
#include "store/store_fixture.h"

namespace quenlo::testing {
namespace {

using namespace std::chrono_literals;

// Counts rows forever; only an interruption ends it.
constexpr const char* kEndlessQuery =
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT count(*) FROM n";

std::string pragma(store::Database& db, const char* sql) {
  auto rows = store::query(db, Context::background(), sql);
  EXPECT_TRUE(rows.has_value());
  EXPECT_TRUE(store::first_row(*rows).has_value());
  return rows->row().text(0);
}

class DatabaseTest : public StoreTest {};

TEST_F(DatabaseTest, InitCreatesFolderFileAndSchema) {
  open();
  struct stat info {};
  ASSERT_EQ(::stat(db_path().parent_path().c_str(), &info), 0);
  // The mask on the left drops the file type bits. The right side works out to 0755, as 0022
  // clears no bit that 0755 has.
  EXPECT_EQ(info.st_mode & 0777, 0755 & ~0022);
  EXPECT_TRUE(std::filesystem::exists(db_path()));

  RawDb raw(db_path());
  // The filter leaves out objects that SQLite makes for itself, such as automatic indexes for
  // unique columns. Sorting by name gives the fixed order that the expected list follows.
  auto names = raw.column("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
  EXPECT_EQ(names, (std::vector<std::optional<std::string>>{
                       "conversations", "idx_messages_conversation_created", "idx_messages_conversation_id",
                       "idx_messages_created", "messages", "settings"}));
  // The columns come in table order, so this pins their order as well as their names; a new column
  // has to be added here at its place.
  EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('messages')"),
            (std::vector<std::optional<std::string>>{
                "id", "conversation_id", "role", "content", "thinking_content", "search_results",
                "tool_calls", "tool_call_id", "created_at", "thinking_duration", "images",
                "attachments", "knowledge_sources", "tool_steps"}));
  EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('conversations')"),
            (std::vector<std::optional<std::string>>{"id", "title", "created_at", "updated_at",
                                                     "summary"}));
}

TEST_F(DatabaseTest, ConnectionsUseWalAndForeignKeys) {
  open();
  // WAL mode is kept in the database file, but foreign_keys belongs to each connection and is off
  // by default in SQLite, so it has to be switched on whenever a connection is opened.
  EXPECT_EQ(pragma(db(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma(db(), "PRAGMA foreign_keys"), "1");
}

TEST_F(DatabaseTest, InitReportsWhatCannotBeCreatedOrOpened) {
  write_file(dir_ / "plain-file", "x");
  std::filesystem::create_directories(dir_ / "a-folder");
  struct Case {
    std::filesystem::path path;
    std::string error_prefix;
  };
  // The two paths fail at different steps: no folder can be made below a plain file, while in the
  // second case the parent folder exists but the path itself is a folder, which SQLite cannot
  // open.
  for (const Case& c : {Case{dir_ / "plain-file" / "quenlo.db", "create database dir: mkdir "},
                        Case{dir_ / "a-folder", "open database: "}}) {
    auto db = store::Init(c.path, kTestKey);
    ASSERT_FALSE(db.has_value()) << c.path;
    EXPECT_TRUE(db.error().message().starts_with(c.error_prefix)) << db.error().message();
  }
}

TEST_F(DatabaseTest, PoolOpensAtMostFourAndKeepsMaxIdleOpen) {
  struct Case {
    const char* name;
    store::Options options;
    size_t kept;
  };
  for (const Case& c : {Case{"default: all of them", {}, 4u}, Case{"two", {.max_idle = 2}, 2u}}) {
    SCOPED_TRACE(c.name);
    open(kTestKey, c.options);
    std::vector<store::Database::Lease> leases;
    // Holding all four leases at once forces the pool to its limit, so the fifth request below has
    // to wait and ends with its 50 ms deadline.
    for (int i = 0; i < 4; ++i) {
      auto lease = db().acquire(Context::background());
      ASSERT_TRUE(lease.has_value());
      leases.push_back(std::move(*lease));
    }
    EXPECT_EQ(db().stats().open, 4u);

    auto fifth = db().acquire(Context::background().with_timeout(50ms));
    ASSERT_FALSE(fifth.has_value());
    EXPECT_TRUE(fifth.error().is(kDeadlineExceeded));

    // A waiter gets the first connection given back.
    std::thread waiter([&] { EXPECT_TRUE(db().acquire(Context::background()).has_value()); });
    // This gives back one connection. The outcome is the same if the thread has not started
    // waiting yet, since it then finds the connection free.
    leases.pop_back();
    // The waiter must have returned its connection before the counts are read below.
    waiter.join();

    // The remaining leases go back one by one, and connections beyond max_idle are closed: with a
    // limit of two, four open connections shrink to two.
    leases.clear();
    EXPECT_EQ(db().stats().open, c.kept);
    EXPECT_EQ(db().stats().idle, c.kept);
  }
}

TEST_F(DatabaseTest, DeadlineAbandonsRunningStatement) {
  open();
  // Getting the rows object does not run the count yet. The work happens in next(), so that is
  // where the deadline strikes.
  auto rows = store::query(db(), Context::background().with_timeout(100ms), kEndlessQuery);
  ASSERT_TRUE(rows.has_value());
  auto step = rows->next();
  ASSERT_FALSE(step.has_value());
  EXPECT_TRUE(step.error().is(kDeadlineExceeded));
  EXPECT_EQ(step.error().message(), "context deadline exceeded");
}

TEST_F(DatabaseTest, ConnectionWorksAgainAfterDeadline) {
  // With a single connection, the last query has to use the very one whose statement was
  // interrupted.
  open(kTestKey, {.max_open = 1, .max_idle = 1});
  {
    // The inner block ends the life of `rows`, which holds the only connection; the query after it
    // could not get one otherwise.
    auto rows = store::query(db(), Context::background().with_timeout(50ms), kEndlessQuery);
    ASSERT_TRUE(rows.has_value());
    ASSERT_FALSE(rows->next().has_value());
  }
  EXPECT_EQ(pragma(db(), "SELECT 'alive'"), "alive");
}

TEST_F(DatabaseTest, OperationsRunUnderTheirDeadline) {
  // A timeout of zero has run out as soon as the operation starts, which shows that store calls
  // set a deadline of their own without the caller passing one.
  open(kTestKey, {.operation_timeout = 0ms});
  store::Conversation conversation{.Title = "t"};
  auto created = store::CreateConversation(db(), conversation, kTestKey);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message(), "create conversation: context deadline exceeded");
  EXPECT_TRUE(created.error().is(kDeadlineExceeded));
}

TEST_F(DatabaseTest, LockedDatabaseWaitsThenFailsWithBusyError) {
  open(kTestKey, {.busy_timeout = 200ms});
  RawDb other(db_path());
  other.exec("BEGIN IMMEDIATE; INSERT INTO settings (key, value) VALUES ('held', '1');");

  store::Conversation conversation{.Title = "t"};
  auto created = store::CreateConversation(db(), conversation, kTestKey);
  ASSERT_FALSE(created.has_value());
  // The wait ended through busy_timeout, so the error is SQLite's lock message and not a deadline.
  EXPECT_EQ(created.error().message(), "create conversation: database is locked");
  other.exec("ROLLBACK");
}

TEST_F(DatabaseTest, LockWaitSucceedsWhenTheLockIsReleased) {
  open();
  RawDb other(db_path());
  other.exec("BEGIN IMMEDIATE; INSERT INTO settings (key, value) VALUES ('held', '1');");
  // The write runs on a second thread because it blocks until this thread commits.
  std::thread writer([&] {
    store::Conversation conversation{.Title = "t"};
    auto created = store::CreateConversation(db(), conversation, kTestKey);
    EXPECT_TRUE(created.has_value()) << created.error().message();
  });
  // Gives the writer time to run into the lock. If it starts later than that, the test still
  // passes but no longer covers the wait.
  std::this_thread::sleep_for(200ms);
  other.exec("COMMIT");
  writer.join();
}

TEST_F(DatabaseTest, DeadlineEndsALockWait) {
  // The operation's deadline of 200 ms lies far below the lock wait of 60 s, so the deadline has
  // to cut the wait short, and the error names the deadline rather than the lock.
  open(kTestKey, {.busy_timeout = 60000ms, .operation_timeout = 200ms});
  RawDb other(db_path());
  other.exec("BEGIN IMMEDIATE; INSERT INTO settings (key, value) VALUES ('held', '1');");
  auto set = store::SetSetting(db(), "name", "value");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message(), "set setting: context deadline exceeded");
  other.exec("ROLLBACK");
}

TEST_F(DatabaseTest, ClosedDatabaseRefusesWork) {
  open();
  db().close();
  auto value = store::GetSetting(db(), "anything");
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message(), "get setting: database is closed");
}

// A kept read is read again exactly when something was written since: also by a write that
// ended while it was being read, and not by reads or by a failed read.
TEST_F(DatabaseTest, AKeptReadIsReadAgainAfterEveryWrite) {
  open();
  store::KeptRead<std::string> kept(db());
  int reads = 0;
  // Called after the value was fetched but before it is returned, so a write placed here ends in
  // the middle of a read.
  std::function<void()> duringRead = [] {};
  auto readSetting = [&]() -> Result<std::string> {
    ++reads;
    auto value = store::GetSetting(db(), "colour");
    duringRead();
    // An unset or unreadable setting becomes "none", so this reader itself never fails; the
    // failing read below uses its own function.
    return value ? *value : "none";
  };
  ASSERT_TRUE(store::SetSetting(db(), "colour", "red").has_value());
  EXPECT_EQ(kept.get(readSetting).value_or("?"), "red");
  (void)store::GetSetting(db(), "colour");
  EXPECT_EQ(kept.get(readSetting).value_or("?"), "red");
  EXPECT_EQ(reads, 1) << "reads alone change nothing";

  ASSERT_TRUE(store::SetSetting(db(), "colour", "blue").has_value());
  EXPECT_EQ(kept.get(readSetting).value_or("?"), "blue");
  EXPECT_EQ(reads, 2);

  // A write to another setting also makes the kept value out of date, as writes are not told apart
  // by key. Without it the next get would return the kept "blue" and never call duringRead.
  ASSERT_TRUE(store::SetSetting(db(), "size", "large").has_value());
  duringRead = [&] { ASSERT_TRUE(store::SetSetting(db(), "colour", "green").has_value()); };
  EXPECT_EQ(kept.get(readSetting).value_or("?"), "blue") << "read before the write ended";
  // Must be cleared before the next get, or each read would write again and be out of date at
  // once.
  duringRead = [] {};
  EXPECT_EQ(kept.get(readSetting).value_or("?"), "green") << "the write during the read made it out of date";
  // The four reads gave red, blue, blue again with the write inside it, and green.
  EXPECT_EQ(reads, 4);

  // Makes the kept "green" out of date, so that the failing function below is really called.
  ASSERT_TRUE(store::SetSetting(db(), "colour", "grey").has_value());
  EXPECT_FALSE(kept.get([]() -> Result<std::string> { return fail("disk gone"); }).has_value());
  EXPECT_EQ(kept.get(readSetting).value_or("?"), "grey") << "a failed read is not kept";
}

}  // namespace
}  // namespace quenlo::testing
