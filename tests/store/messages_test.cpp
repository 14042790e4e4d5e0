// Message records: every field round-trips, the six text fields are stored encrypted, and the
// errors callers see.
#include "store/store_fixture.h"

namespace quenlo::testing {
namespace {

using namespace std::chrono_literals;

// Checks creating, reading, listing and deleting messages from two sides: the store calls return
// plaintext, while a raw connection to the same file shows what is on disk. SetUp opens the
// database and makes a conversation first, because a message must belong to an existing one. The
// error test also damages a stored time through the raw connection to reach the read errors.
class MessagesTest : public StoreTest {
 protected:
  void SetUp() override {
    open();
    conversation_ = make_conversation("chat");
  }
  store::Conversation conversation_;
};

TEST_F(MessagesTest, EveryFieldRoundTripsAndTextIsStoredEncrypted) {
  store::Message message{
      .ConversationID = conversation_.ID,
      .Role = "assistant",
      .Content = "enc:typed by the user",
      .ThinkingContent = "thinking",
      .ThinkingDuration = 2.5,
      .SearchResults = R"([{"title":"r"}])",
      .Images = R"(["data:image/png;base64,AA=="])",
      .Attachments = R"([{"name":"a.txt"}])",
      .ToolCalls = R"([{"id":"call_1"}])",
      .ToolCallID = "call_0",
      .KnowledgeSources = R"([{"document_name":"notes.txt"}])",
      .ToolSteps = R"([{"tool":"read_file"}])",
  };
  ASSERT_TRUE(store::CreateMessage(db(), message, kTestKey));
  EXPECT_EQ(message.ID.size(), 36u);
  EXPECT_NE(message.CreatedAt, store::kZeroTime);
  EXPECT_EQ(message.Content, "enc:typed by the user");  // the caller keeps plaintext

  RawDb raw(db_path());
  for (const char* column :
       {"content", "thinking_content", "search_results", "images", "attachments", "tool_calls", "knowledge_sources", "tool_steps"}) {
    auto stored = raw.value(std::string("SELECT ") + column + " FROM messages");
    // The prefix alone proves nothing for content, whose plaintext already starts with enc: and is
    // 21 characters long. The length check over 40 tells real encryption from text stored as it
    // came.
    EXPECT_TRUE(stored->starts_with("enc:") && stored->size() > 40) << column << ": " << *stored;
  }
  // These three columns stay readable on disk. In SQL, joining with a NULL gives NULL, so one
  // missing value would fail the whole comparison.
  EXPECT_EQ(raw.value("SELECT role || '|' || tool_call_id || '|' || thinking_duration FROM messages"),
            "assistant|call_0|2.5");

  auto stored = store::GetMessage(db(), message.ID, kTestKey);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->ConversationID, conversation_.ID);
  EXPECT_EQ(stored->Role, message.Role);
  EXPECT_EQ(stored->Content, message.Content);
  EXPECT_EQ(stored->ThinkingContent, message.ThinkingContent);
  EXPECT_EQ(stored->ThinkingDuration, message.ThinkingDuration);
  EXPECT_EQ(stored->SearchResults, message.SearchResults);
  EXPECT_EQ(stored->Images, message.Images);
  EXPECT_EQ(stored->Attachments, message.Attachments);
  EXPECT_EQ(stored->ToolCalls, message.ToolCalls);
  EXPECT_EQ(stored->ToolCallID, message.ToolCallID);
  EXPECT_EQ(stored->CreatedAt, message.CreatedAt);
  EXPECT_EQ(stored->KnowledgeSources, message.KnowledgeSources);
  EXPECT_EQ(stored->ToolSteps, message.ToolSteps);
}

TEST_F(MessagesTest, EmptyFieldsAreStoredAsEmptyTextNotNull) {
  make_message(conversation_.ID, "user", "");
  RawDb raw(db_path());
  // In SQL a NULL never equals '', so the row is counted only if all nine columns hold empty text.
  // It also shows that empty text is not turned into an enc: value.
  EXPECT_EQ(raw.value("SELECT count(*) FROM messages WHERE content = '' AND thinking_content = '' AND"
                      " search_results = '' AND images = '' AND attachments = '' AND tool_calls = ''"
                      " AND tool_call_id = '' AND knowledge_sources = '' AND tool_steps = ''"),
            "1");
}

TEST_F(MessagesTest, MessagesOfAConversationComeOldestFirst) {
  auto other = make_conversation("other");
  // Written newest first, so insertion order would give the wrong answer. The message of the other
  // conversation is the oldest of the three and would come first if the filter let it through.
  make_message(conversation_.ID, "assistant", "second", ago(1min));
  make_message(other.ID, "user", "elsewhere", ago(3min));
  make_message(conversation_.ID, "user", "first", ago(2min));

  auto messages = store::GetMessagesByConversation(db(), conversation_.ID, kTestKey);
  ASSERT_TRUE(messages.has_value());
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[0].Content, "first");
  EXPECT_EQ((*messages)[1].Content, "second");
  EXPECT_TRUE(store::GetMessagesByConversation(db(), "unknown", kTestKey)->empty());
}

TEST_F(MessagesTest, DeleteRemovesOneMessageAndIgnoresUnknownIds) {
  auto message = make_message(conversation_.ID, "user", "bye");
  EXPECT_TRUE(store::DeleteMessage(db(), "unknown"));
  ASSERT_TRUE(store::DeleteMessage(db(), message.ID));
  EXPECT_TRUE(store::GetMessagesByConversation(db(), conversation_.ID, kTestKey)->empty());
}

TEST_F(MessagesTest, ErrorsNameTheOperation) {
  store::Message orphan{.ConversationID = "no such conversation", .Role = "user", .Content = "x"};
  auto created = store::CreateMessage(db(), orphan, kTestKey);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message(), "create message: FOREIGN KEY constraint failed");

  auto missing = store::GetMessage(db(), "unknown", kTestKey);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "get message: no rows in result set");
  // The prefix added to the text leaves the error's identity intact, so callers can test for a
  // missing row without comparing messages.
  EXPECT_TRUE(missing.error().is(store::kNoRows));

  auto broken = make_message(conversation_.ID, "user", "x");
  // No WHERE is needed: the orphan was refused, so this is the only row. The temporary connection
  // closes at the end of the statement, before the store reads.
  RawDb(db_path()).exec("UPDATE messages SET created_at = 'yesterday'");
  auto list = store::GetMessagesByConversation(db(), conversation_.ID, kTestKey);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message(), R"(scan message: column created_at: invalid time text "yesterday")");
  EXPECT_EQ(store::GetMessage(db(), broken.ID, kTestKey).error().message(),
            R"(get message: column created_at: invalid time text "yesterday")");
}

}  // namespace
}  // namespace quenlo::testing
