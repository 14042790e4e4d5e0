// Conversation records: ids and times filled in, encryption of titles and summaries, the
// single-row errors, ordering, and the delete transaction.
#include <regex>

#include "store/store_fixture.h"

namespace quenlo::testing {
namespace {

using namespace std::chrono_literals;

class ConversationsTest : public StoreTest {
 protected:
  void SetUp() override { open(); }
};

TEST_F(ConversationsTest, CreateFillsIdAndTimesIntoTheCallersRecord) {
  auto before = std::chrono::system_clock::now();
  store::Conversation conversation{.Title = "Trip plans"};
  ASSERT_TRUE(store::CreateConversation(db(), conversation, kTestKey));
  auto after = std::chrono::system_clock::now();

  // A random (version 4) UUID in lower-case hex: the third group starts with 4 and the fourth with
  // 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(conversation.ID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << conversation.ID;
  EXPECT_EQ(conversation.CreatedAt, conversation.UpdatedAt);
  EXPECT_TRUE(conversation.CreatedAt >= before && conversation.CreatedAt <= after);

  auto stored = store::GetConversation(db(), conversation.ID, kTestKey);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Title, "Trip plans");
  EXPECT_EQ(stored->Summary, "");
  // The comparison is exact, so the time text in the database must keep the full precision of the
  // caller's record; dropping fraction digits would break it.
  EXPECT_EQ(stored->CreatedAt, conversation.CreatedAt);
  EXPECT_EQ(stored->UpdatedAt, conversation.UpdatedAt);

  RawDb raw(db_path());
  // UNION ALL puts both values into one column, title first and created_at second. A plain UNION
  // would remove duplicates and could reorder them.
  auto row = raw.column("SELECT title FROM conversations UNION ALL SELECT created_at FROM conversations");
  EXPECT_TRUE(row[0]->starts_with("enc:"));
  EXPECT_EQ(row[1], format_db_time(conversation.CreatedAt));
}

TEST_F(ConversationsTest, CreateKeepsGivenIdAndTimesAndRefusesADuplicate) {
  // A given time with half a second and a foreign zone: it must come back as the same instant,
  // 06:05:09.5 UTC.
  auto created = parse_db_time("2025-03-01 14:05:09.5+08:00").value();
  store::Conversation conversation{.ID = "fixed", .Title = "t", .CreatedAt = created, .UpdatedAt = created};
  ASSERT_TRUE(store::CreateConversation(db(), conversation, kTestKey));
  EXPECT_EQ(conversation.ID, "fixed");
  EXPECT_EQ(store::GetConversation(db(), "fixed", kTestKey)->CreatedAt, created);

  // The record still holds the id "fixed", so the second insert hits the unique id. The error is
  // the operation's name followed by SQLite's own text.
  auto again = store::CreateConversation(db(), conversation, kTestKey);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "create conversation: UNIQUE constraint failed: conversations.id");
}

TEST_F(ConversationsTest, TitlesAndSummariesFollowTheKey) {
  // As an older run without its key stored them.
  RawDb raw(db_path());
  // Raw SQL goes round the store's encryption, which leaves a row without the "enc:" prefix next
  // to the encrypted one made below.
  raw.exec("INSERT INTO conversations (id, title, summary, created_at, updated_at) VALUES ('plain', 'no key title',"
           " 'no key summary', '2024-01-01 00:00:00+00:00', '2024-01-01 00:00:00+00:00')");
  auto secret = make_conversation("secret title");
  ASSERT_TRUE(store::UpdateConversationSummary(db(), secret.ID, "secret summary", kTestKey));
  EXPECT_TRUE(raw.value("SELECT summary FROM conversations WHERE id = '" + secret.ID + "'")->starts_with("enc:"));

  // Plaintext reads back under a key; encrypted text the key in use cannot open is never shown
  // as its ciphertext: the title says it is sealed, and the summary is none.
  EXPECT_EQ(store::GetConversation(db(), "plain", kTestKey)->Title, "no key title");
  EXPECT_EQ(store::GetConversationSummary(db(), "plain", kTestKey), "no key summary");
  EXPECT_EQ(store::GetConversationSummary(db(), secret.ID, kTestKey), "secret summary");
  EXPECT_EQ(store::GetConversation(db(), secret.ID, kTestKey)->Summary, "secret summary");
  const secrets::Key otherKey = std::string(32, 'o');
  // Neither a default-made key nor a different key of 32 bytes opens the text, and both must give
  // the same result: a successful read with the placeholder title, not an error.
  for (const auto& key : {secrets::Key{}, otherKey}) {
    const auto sealed = store::GetConversation(db(), secret.ID, key);
    EXPECT_EQ(sealed->Title, store::kSealedTitle);
    EXPECT_EQ(sealed->Summary, "");
    EXPECT_EQ(store::GetConversationSummary(db(), secret.ID, key), "");
    auto listed = store::ListConversations(db(), key);
    ASSERT_TRUE(listed);
    // The list also holds the plaintext row, so it is enough that one entry is sealed. A title
    // that cannot be opened must not make the whole list fail.
    EXPECT_TRUE(std::ranges::any_of(*listed, [](const auto& c) { return c.Title == store::kSealedTitle; }));
  }
}

TEST_F(ConversationsTest, WithoutAKeyNoTextIsWrittenAtAll) {
  auto conversation = make_conversation("stored with the key");
  RawDb raw(db_path());
  // In SQL, joining text with NULL gives NULL, so without ifnull a row lacking a summary would
  // yield no title either and a changed title would go unnoticed.
  const auto before = raw.column("SELECT title || '|' || ifnull(summary, '') FROM conversations");
  // The new title differs from the stored one, so an update that got through would show in the
  // comparison with `before`.
  store::Conversation renamed = conversation;
  renamed.Title = "renamed";
  // Each write is paired with the operation name that its error must start with, and runs only
  // when the loop below calls it. To cover another write that stores text, add it here.
  const std::pair<const char*, std::function<Status()>> writes[] = {
      {"create conversation", [&] {
         store::Conversation created{.Title = "new"};
         return store::CreateConversation(db(), created, std::nullopt);
       }},
      {"update conversation", [&] { return store::UpdateConversation(db(), renamed, std::nullopt); }},
      {"update conversation summary",
       [&] { return store::UpdateConversationSummary(db(), conversation.ID, "summary", std::nullopt); }},
      {"create message", [&] {
         store::Message message{.ConversationID = conversation.ID, .Role = "user", .Content = "question"};
         return store::CreateMessage(db(), message, std::nullopt);
       }},
  };
  for (const auto& [context, write] : writes) {
    auto written = write();
    ASSERT_FALSE(written) << context;
    EXPECT_EQ(written.error().message(), std::string(context) + ": data key is unavailable");
    // The cause must stay recognisable by its kind even though the operation's name has been put
    // in front of the message.
    EXPECT_TRUE(written.error().is(secrets::kKeyUnavailable)) << context;
  }
  // The refusals must come before anything is written: a new conversation would add a row here, a
  // rename or summary would change one, and a message would raise the count below.
  EXPECT_EQ(raw.column("SELECT title || '|' || ifnull(summary, '') FROM conversations"), before);
  EXPECT_EQ(raw.value("SELECT count(*) FROM messages"), "0");
}

TEST_F(ConversationsTest, SingleRowReadsOfUnknownIdsFail) {
  auto conversation = store::GetConversation(db(), "missing", kTestKey);
  ASSERT_FALSE(conversation.has_value());
  EXPECT_EQ(conversation.error().message(), "get conversation: no rows in result set");
  EXPECT_TRUE(conversation.error().is(store::kNoRows));

  auto summary = store::GetConversationSummary(db(), "missing", kTestKey);
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().message(), "get conversation summary: no rows in result set");

  // A known conversation without a summary gives an empty text, so callers can tell it from an
  // unknown id, which is the "no rows" error above.
  auto never_summarised = make_conversation("t");
  EXPECT_EQ(store::GetConversationSummary(db(), never_summarised.ID, kTestKey), "");
}

TEST_F(ConversationsTest, ChangesToUnknownIdsAreNoErrors) {
  // An update that matches no row counts as success. The empty list at the end shows that it does
  // not insert the missing conversation either.
  store::Conversation ghost{.ID = "missing", .Title = "t"};
  EXPECT_TRUE(store::UpdateConversation(db(), ghost, kTestKey));
  EXPECT_TRUE(store::UpdateConversationSummary(db(), "missing", "s", kTestKey));
  EXPECT_TRUE(store::DeleteConversation(db(), "missing"));
  EXPECT_TRUE(store::ListConversations(db(), kTestKey)->empty());
}

TEST_F(ConversationsTest, UpdateRenamesAndMovesTheConversationToTheTop) {
  auto older = make_conversation("older", ago(2h));
  auto newer = make_conversation("newer", ago(1h));
  auto listed = store::ListConversations(db(), kTestKey);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ID, newer.ID);

  older.Title = "renamed";
  // The update writes the new time into the caller's record as well. It moves `older` from two
  // hours ago to now, past `newer` at one hour ago, which is why the order of the list flips.
  ASSERT_TRUE(store::UpdateConversation(db(), older, kTestKey));
  EXPECT_GT(older.UpdatedAt, ago(1min));
  listed = store::ListConversations(db(), kTestKey);
  EXPECT_EQ((*listed)[0].ID, older.ID);
  EXPECT_EQ((*listed)[0].Title, "renamed");
  EXPECT_EQ((*listed)[0].UpdatedAt, older.UpdatedAt);
  EXPECT_EQ((*listed)[1].Title, "newer");
}

TEST_F(ConversationsTest, DeleteRemovesTheConversationWithItsMessages) {
  auto kept = make_conversation("kept");
  auto gone = make_conversation("gone");
  make_message(gone.ID, "user", "q");
  make_message(gone.ID, "assistant", "a");
  // A message in the other conversation shows that the delete is limited to the given id.
  make_message(kept.ID, "user", "stays");

  ASSERT_TRUE(store::DeleteConversation(db(), gone.ID));
  EXPECT_TRUE(store::GetMessagesByConversation(db(), gone.ID, kTestKey)->empty());
  EXPECT_FALSE(store::GetConversation(db(), gone.ID, kTestKey).has_value());
  EXPECT_EQ(store::GetMessagesByConversation(db(), kept.ID, kTestKey)->size(), 1u);
}

TEST_F(ConversationsTest, FailedDeleteRollsBackTheMessages) {
  auto conversation = make_conversation("t");
  make_message(conversation.ID, "user", "q");
  // RAISE(ABORT) undoes only the statement that hit the trigger and leaves the transaction open.
  // Messages deleted by an earlier statement of that transaction therefore come back only if
  // DeleteConversation rolls back.
  RawDb(db_path()).exec(
      "CREATE TRIGGER refuse BEFORE DELETE ON conversations BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  auto deleted = store::DeleteConversation(db(), conversation.ID);
  ASSERT_FALSE(deleted.has_value());
  // SQLite reports the text given to RAISE as its error message, so it appears after the
  // operation's name.
  EXPECT_EQ(deleted.error().message(), "delete conversation: refused");
  EXPECT_EQ(store::GetMessagesByConversation(db(), conversation.ID, kTestKey)->size(), 1u);
}

TEST_F(ConversationsTest, UnreadableTimeTextIsAScanError) {
  auto conversation = make_conversation("t");
  // A single time that cannot be parsed fails the whole list instead of dropping the row or making
  // up a time; the error names the column and quotes the text.
  RawDb(db_path()).exec("UPDATE conversations SET updated_at = 'last week'");
  auto listed = store::ListConversations(db(), kTestKey);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message(), R"(scan conversation: column updated_at: invalid time text "last week")");
}

}  // namespace
}  // namespace quenlo::testing
