// Migrations: a database written by an older version, built here, is brought up to date.
#include "store/store_fixture.h"
#include "support/log_capture.h"

namespace quenlo::testing {
namespace {

using Column = std::vector<std::optional<std::string>>;

// Builds database files through a raw connection, opens them with the store, and then compares the
// stored text, the captured log and the values the store reads back. Order matters: an old file
// must exist before open(), since opening is what migrates it, and a LogCapture must be created
// before the open() it is to watch. The counts in the completion log tell rewritten rows from
// skipped ones.
std::string encrypted(const std::string& text) { return secrets::encryptField(text, kTestKey).value(); }

// Leaves the database closed at the start, so that a test can first write the old file.
class MigrateTest : public StoreTest {
 protected:
  // The oldest layout: no tool columns, no reasoning time, images, attachments or summary, a
  // full-text index with its triggers, plaintext rows and NULL columns.
  void build_old_database() {
    RawDb raw(db_path());
    // The rows cover the cases of the encryption pass: m1 has one plain field, m2 an empty content
    // beside plain reasoning, m3 only NULLs in its text columns, and m4, added below, an encrypted
    // content beside plain reasoning. The inserts also fill the index through messages_ai, so the
    // triggers are live when the migration starts.
    raw.exec(R"sql(
      CREATE TABLE conversations (id TEXT PRIMARY KEY, title TEXT, created_at DATETIME, updated_at DATETIME);
      CREATE TABLE messages (id TEXT PRIMARY KEY, conversation_id TEXT, role TEXT, content TEXT,
        thinking_content TEXT, search_results TEXT, created_at DATETIME,
        FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE);
      CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT);
      CREATE VIRTUAL TABLE messages_fts USING fts5(content, content='messages', content_rowid='rowid');
      CREATE TRIGGER messages_ai AFTER INSERT ON messages BEGIN
        INSERT INTO messages_fts(rowid, content) VALUES (new.rowid, new.content); END;
      CREATE TRIGGER messages_ad AFTER DELETE ON messages BEGIN
        INSERT INTO messages_fts(messages_fts, rowid, content) VALUES ('delete', old.rowid, old.content); END;
      CREATE TRIGGER messages_au AFTER UPDATE ON messages BEGIN
        INSERT INTO messages_fts(messages_fts, rowid, content) VALUES ('delete', old.rowid, old.content);
        INSERT INTO messages_fts(rowid, content) VALUES (new.rowid, new.content); END;
      INSERT INTO conversations VALUES ('c1', 'Old title', '2024-01-02 10:00:00+08:00', '2024-01-02 10:05:00+08:00');
      INSERT INTO conversations VALUES ('c2', '', '2024-01-03 10:00:00.25+08:00', '2024-01-03 10:00:00.25+08:00');
      INSERT INTO messages VALUES ('m1', 'c1', 'user', 'hello plain', NULL, NULL, '2024-01-02 10:00:01+08:00');
      INSERT INTO messages VALUES ('m2', 'c1', 'assistant', '', 'reasoning only', '[]', '2024-01-02 10:00:02+08:00');
      INSERT INTO messages VALUES ('m3', 'c1', 'assistant', NULL, NULL, NULL, '2024-01-02 10:00:03+08:00');
    )sql");
    raw.exec("INSERT INTO messages VALUES ('m4', 'c2', 'assistant', '" + already_encrypted_ +
             "', 'plain reasoning', NULL, '2024-01-03 10:00:01+08:00');");
  }

  // Kept as a member so the test can compare the stored text with the very same value after the
  // migration.
  const std::string already_encrypted_ = encrypted("was encrypted");
};

TEST_F(MigrateTest, OldDatabaseIsBroughtUpToDate) {
  build_old_database();
  LogCapture logs;
  open();

  auto message_columns = store::GetTableColumns(db(), "messages");
  ASSERT_TRUE(message_columns.has_value());
  EXPECT_EQ(*message_columns,
            (std::set<std::string>{"id", "conversation_id", "role", "content", "thinking_content",
                                   "search_results", "created_at", "tool_calls", "tool_call_id",
                                   "thinking_duration", "images", "attachments", "knowledge_sources", "tool_steps"}));
  EXPECT_TRUE(store::GetTableColumns(db(), "conversations")->contains("summary"));

  RawDb raw(db_path());
  // In LIKE the underscore stands for any one character, so the pattern matches the triggers,
  // messages_fts and the tables FTS5 keeps beside it, but not messages itself. An empty result
  // means that all of them are gone.
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE name LIKE 'messages_%'"), Column{});
  ASSERT_TRUE(logs.find("[db] cleaned up FTS5 triggers and virtual table"));
  auto schema = logs.find("[db] messages table columns");
  ASSERT_TRUE(schema);
  EXPECT_NE(field(*schema, "columns").get<std::string>().find("attachments"), std::string::npos);

  // Every plaintext field is now stored encrypted, field by field.
  EXPECT_TRUE(raw.value("SELECT title FROM conversations WHERE id = 'c1'")->starts_with("enc:"));
  EXPECT_EQ(raw.value("SELECT title FROM conversations WHERE id = 'c2'"), "");
  EXPECT_TRUE(raw.value("SELECT content FROM messages WHERE id = 'm1'")->starts_with("enc:"));
  EXPECT_EQ(raw.value("SELECT content FROM messages WHERE id = 'm2'"), "");
  EXPECT_TRUE(raw.value("SELECT thinking_content FROM messages WHERE id = 'm2'")->starts_with("enc:"));
  // Unchanged to the byte: a value that is already encrypted must not be encrypted a second time,
  // even though the same row is rewritten for its plain reasoning.
  EXPECT_EQ(raw.value("SELECT content FROM messages WHERE id = 'm4'"), already_encrypted_);
  EXPECT_TRUE(raw.value("SELECT thinking_content FROM messages WHERE id = 'm4'")->starts_with("enc:"));
  // A rewritten row holds empty text where it held NULL; an untouched row keeps its NULLs.
  EXPECT_EQ(raw.value("SELECT thinking_content FROM messages WHERE id = 'm1'"), "");
  EXPECT_EQ(raw.value("SELECT content FROM messages WHERE id = 'm3'"), std::nullopt);

  auto started = logs.find("[db] starting encryption migration for existing plaintext data");
  auto completed = logs.find("[db] encryption migration completed");
  ASSERT_TRUE(started && completed);
  // Only rows with something to encrypt are counted. Of the conversations that is c1, as c2 has an
  // empty title; of the messages it is m1, m2 and m4, as m3 has no text at all.
  EXPECT_EQ(field(*completed, "conversations"), 1);
  EXPECT_EQ(field(*completed, "messages"), 3);
  EXPECT_EQ(store::GetSetting(db(), "encryption_migration_done"), "yes");

  // Old rows read back as plaintext, NULL columns as empty text, the added time as 0.
  auto messages = store::GetMessagesByConversation(db(), "c1", kTestKey);
  ASSERT_TRUE(messages.has_value()) << messages.error().message();
  ASSERT_EQ(messages->size(), 3u);
  EXPECT_EQ((*messages)[0].Content, "hello plain");
  EXPECT_EQ((*messages)[0].ThinkingDuration, 0);
  EXPECT_EQ((*messages)[1].ThinkingContent, "reasoning only");
  EXPECT_EQ((*messages)[1].SearchResults, "[]");
  EXPECT_EQ((*messages)[2].Content, "");
  EXPECT_EQ((*messages)[2].ToolCallID, "");
  EXPECT_EQ((*messages)[2].Images, "");
  auto m4 = store::GetMessage(db(), "m4", kTestKey);
  ASSERT_TRUE(m4.has_value());
  EXPECT_EQ(m4->Content, "was encrypted");
  EXPECT_EQ(m4->ThinkingContent, "plain reasoning");
  auto c2 = store::GetConversation(db(), "c2", kTestKey);
  ASSERT_TRUE(c2.has_value());
  EXPECT_EQ(c2->CreatedAt, parse_db_time("2024-01-03 10:00:00.25+08:00"));
  EXPECT_EQ(c2->Summary, "");
}

TEST_F(MigrateTest, SecondStartAddsNothingAndSkipsEncryption) {
  build_old_database();
  open();
  close();
  // Created after the first run, so that the starting message of that run is not captured here.
  LogCapture logs;
  open();
  EXPECT_FALSE(logs.find("[db] starting encryption migration for existing plaintext data"));
  EXPECT_EQ(store::GetTableColumns(db(), "messages")->size(), 14u);
}

TEST_F(MigrateTest, WithoutKeyRowsStayPlainUntilAKeyArrives) {
  build_old_database();
  LogCapture logs;
  // Opening without a key still adds the new columns, which is why the summary can be set below;
  // only the encryption is left for later.
  open(std::nullopt);
  RawDb raw(db_path());
  EXPECT_EQ(raw.value("SELECT title FROM conversations WHERE id = 'c1'"), "Old title");
  EXPECT_EQ(raw.column("SELECT value FROM settings WHERE key = 'encryption_migration_done'"), Column{});
  EXPECT_FALSE(logs.find("[db] starting encryption migration for existing plaintext data"));
  // A summary an older run stored while it had no key is plaintext too.
  raw.exec("UPDATE conversations SET summary = 'old summary' WHERE id = 'c1'");

  open(kTestKey);
  EXPECT_TRUE(raw.value("SELECT title FROM conversations WHERE id = 'c1'")->starts_with("enc:"));
  EXPECT_TRUE(raw.value("SELECT summary FROM conversations WHERE id = 'c1'")->starts_with("enc:"));
  EXPECT_EQ(store::GetConversationSummary(db(), "c1", kTestKey), "old summary");
}

TEST_F(MigrateTest, PlainRowsFoundAfterTheFirstPassAreEncryptedAtTheNextStartWithAKey) {
  // This first start completes the encryption pass on an empty database, so the plain rows added
  // below arrive after it.
  open();
  const auto kept = make_conversation("encrypted from the start");
  close();
  RawDb raw(db_path());
  // Taken before the next start to prove at the end that an encrypted row is left as it is,
  // neither encrypted again nor counted.
  const auto keptTitle = raw.value("SELECT title FROM conversations WHERE id = '" + kept.ID + "'");
  // What a run without its key stored before such writes were refused.
  raw.exec("INSERT INTO conversations (id, title, summary, created_at, updated_at) VALUES"
           " ('p', 'plain title', 'plain summary', '2024-01-01 00:00:00+00:00', '2024-01-01 00:00:00+00:00');"
           "INSERT INTO messages (id, conversation_id, role, content, thinking_content, created_at) VALUES"
           " ('pm', 'p', 'user', 'plain question', '', '2024-01-01 00:00:01+00:00');");

  LogCapture logs;
  open();
  EXPECT_TRUE(raw.value("SELECT title FROM conversations WHERE id = 'p'")->starts_with("enc:"));
  EXPECT_TRUE(raw.value("SELECT summary FROM conversations WHERE id = 'p'")->starts_with("enc:"));
  EXPECT_TRUE(raw.value("SELECT content FROM messages WHERE id = 'pm'")->starts_with("enc:"));
  EXPECT_EQ(raw.value("SELECT title FROM conversations WHERE id = '" + kept.ID + "'"), keptTitle);
  auto completed = logs.find("[db] encryption migration completed");
  ASSERT_TRUE(completed);
  EXPECT_EQ(field(*completed, "conversations"), 1);
  EXPECT_EQ(field(*completed, "messages"), 1);
  EXPECT_EQ(store::GetMessage(db(), "pm", kTestKey)->Content, "plain question");
}

TEST_F(MigrateTest, NewDatabaseMigratesNothing) {
  LogCapture logs;
  open();
  auto completed = logs.find("[db] encryption migration completed");
  ASSERT_TRUE(completed);
  EXPECT_EQ(field(*completed, "conversations"), 0);
  EXPECT_EQ(field(*completed, "messages"), 0);
  // A new file has no full-text index to drop, and its absence must not be logged as an error.
  for (const auto& entry : logs.entries()) EXPECT_NE(entry.level, log::Level::error) << entry.message;
}

TEST_F(MigrateTest, ManyRowsAreEncryptedInBatchesAndAFailedRowIsLogged) {
  {
    RawDb raw(db_path());
    // The messages are m1 to m450. The trigger aborts the update of m300 alone; in SQLite such an
    // abort undoes only that statement, so other updates in an open transaction stand. The count
    // expected below is therefore 450 - 1 = 449.
    raw.exec("CREATE TABLE conversations (id TEXT PRIMARY KEY, title TEXT, created_at DATETIME, updated_at DATETIME);"
             "CREATE TABLE messages (id TEXT PRIMARY KEY, conversation_id TEXT, role TEXT, content TEXT,"
             " thinking_content TEXT, search_results TEXT, created_at DATETIME);"
             "INSERT INTO conversations VALUES ('c', 't', '2024-01-01 00:00:00+00:00', '2024-01-01 00:00:00+00:00');"
             "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 450)"
             " INSERT INTO messages SELECT 'm' || x, 'c', 'user', 'text ' || x, '', '', '2024-01-01 00:00:00+00:00' FROM n;"
             "CREATE TRIGGER refuse BEFORE UPDATE ON messages WHEN old.id = 'm300'"
             " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  LogCapture logs;
  open();
  RawDb raw(db_path());
  EXPECT_EQ(raw.value("SELECT count(*) FROM messages WHERE content LIKE 'enc:%'"), "449");
  EXPECT_EQ(raw.value("SELECT content FROM messages WHERE id = 'm300'"), "text 300");
  auto failed = logs.find("[db] failed to encrypt message");
  ASSERT_TRUE(failed);
  EXPECT_EQ(field(*failed, "id"), "m300");
  EXPECT_EQ(field(*failed, "error"), "refused");
  // One refused row does not keep the pass from being recorded as done. As the test with late
  // plain rows shows, a later start still looks for plaintext.
  EXPECT_EQ(store::GetSetting(db(), "encryption_migration_done"), "yes");
}

TEST_F(MigrateTest, FullTextTableThatCannotBeDroppedIsLoggedNotFatal) {
  {
    // A leftover index whose module this SQLite does not have.
    RawDb raw(db_path());
    // The schema row is written by hand, since CREATE VIRTUAL TABLE would itself fail without the
    // module. SQLite allows such a write only with writable_schema on, and a virtual table has
    // root page 0 because it has no b-tree of its own.
    raw.exec("CREATE TABLE messages (id TEXT PRIMARY KEY, conversation_id TEXT, role TEXT, content TEXT,"
             " thinking_content TEXT, search_results TEXT, created_at DATETIME);"
             "PRAGMA writable_schema = ON;"
             "INSERT INTO sqlite_master (type, name, tbl_name, rootpage, sql) VALUES ('table',"
             " 'messages_fts', 'messages_fts', 0, 'CREATE VIRTUAL TABLE messages_fts USING gone(content)');");
  }
  LogCapture logs;
  open();
  auto failed = logs.find("[db] could not drop messages_fts table (FTS5 module unavailable)");
  // Dropping a virtual table needs its module, so the drop fails here. open() must still succeed,
  // and the clean-up message is logged as well.
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, log::Level::error);
  EXPECT_EQ(field(*failed, "error"), "no such module: gone");
  EXPECT_TRUE(logs.find("[db] cleaned up FTS5 triggers and virtual table"));
}

TEST_F(MigrateTest, GetTableColumnsTakesOnlyAllowedTables) {
  open();
  struct Case {
    std::string table;
    std::string error;
  };
  // The settings table does exist, so the first case shows that the list decides and not the
  // presence of the table. The second must be refused as a whole name, not accepted for its
  // beginning. The third shows that quotes, backslashes, newlines and unprintable bytes are
  // escaped in the message.
  for (const Case& c : {Case{"settings", R"(table "settings" is not in allowed list)"},
                        Case{"messages; DROP TABLE messages", R"(table "messages; DROP TABLE messages" is not in allowed list)"},
                        Case{"a\"b\\\n\x01\xff", R"(table "a\"b\\\n\x01\xff" is not in allowed list)"}}) {
    auto columns = store::GetTableColumns(db(), c.table);
    ASSERT_FALSE(columns.has_value());
    EXPECT_EQ(columns.error().message(), c.error);
  }
}

}  // namespace
}  // namespace quenlo::testing
