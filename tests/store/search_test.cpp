// SearchMessages: case-insensitive matching on decrypted content among the newest 500
// messages, and the scan-limit warning.
#include <fmt/format.h>

#include "store/store_fixture.h"
#include "support/log_capture.h"

namespace quenlo::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kScanLimitWarning =
    "[store] SearchMessages reached scan limit, older matches may be truncated";

class SearchTest : public StoreTest {
 protected:
  void SetUp() override {
    open();
    conversation_ = make_conversation("chat");
  }

  // Stores `count` encrypted messages in one transaction; message i is i seconds newer than
  // the one before and holds content(i).
  void insert_messages(int count, const std::function<std::string(int)>& content) {
    std::string sql = "BEGIN;";
    // Starting a day back keeps all the times in the past: even 600 messages, one second apart,
    // span only ten minutes.
    auto start = ago(24h);
    for (int i = 0; i < count; ++i) {
      // Plain SQL is used so that the test chooses ids and times itself. The content enters the
      // statement only in encrypted form, so quotes in it could not break the SQL. Ids start again
      // at m0 on each call.
      sql += fmt::format(
          "INSERT INTO messages (id, conversation_id, role, content, thinking_content, "
          "thinking_duration, search_results, images, attachments, tool_calls, tool_call_id, "
          "created_at) VALUES ('m{}', '{}', 'user', '{}', '', 0, '', '', '', '', '', '{}');",
          i, conversation_.ID, secrets::encryptField(content(i), kTestKey).value(),
          format_db_time(start + std::chrono::seconds(i)));
    }
    RawDb(db_path()).exec(sql + "COMMIT;");
  }

  store::Conversation conversation_;
};

// Keeps the order, so comparing the result checks the sorting as well as the matches.
std::vector<std::string> contents(const std::vector<store::Message>& messages) {
  std::vector<std::string> out;
  for (const auto& message : messages) out.push_back(message.Content);
  return out;
}

TEST_F(SearchTest, MatchesContentIgnoringCaseNewestFirst) {
  // Stored oldest first, so the expected order cannot come from insertion order.
  make_message(conversation_.ID, "user", "say HELLO please", ago(3min));
  auto answer = make_message(conversation_.ID, "assistant", "Hello back", ago(2min));
  // The word occurs only in the reasoning, which is not searched. No time is given, and the
  // message must stay out of the results although its row is among those scanned.
  store::Message reasoning_only{.ConversationID = conversation_.ID, .Role = "assistant",
                                .Content = "nothing here", .ThinkingContent = "hello in thought"};
  ASSERT_TRUE(store::CreateMessage(db(), reasoning_only, kTestKey));
  make_message(conversation_.ID, "user", "ÄRGER über Straße", ago(1min));

  auto found = store::SearchMessages(db(), "hello", kTestKey);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(contents(*found), (std::vector<std::string>{"Hello back", "say HELLO please"}));
  EXPECT_EQ((*found)[0].ID, answer.ID);
  // Case is ignored beyond ASCII too: "ärger" has to find "ÄRGER".
  EXPECT_EQ(contents(*store::SearchMessages(db(), "ärger", kTestKey)),
            std::vector<std::string>{"ÄRGER über Straße"});
  EXPECT_TRUE(store::SearchMessages(db(), "absent", kTestKey)->empty());
}

TEST_F(SearchTest, MatchedMessagesComeBackWhollyDecrypted) {
  // Each field holds a different value, so two columns swapped on reading would show in the joined
  // text below.
  store::Message message{.ConversationID = conversation_.ID, .Role = "assistant",
                         .Content = "the answer", .ThinkingContent = "why",
                         .SearchResults = "[1]", .Images = "[2]", .Attachments = "[3]", .ToolCalls = "[4]"};
  ASSERT_TRUE(store::CreateMessage(db(), message, kTestKey));
  auto found = store::SearchMessages(db(), "ANSWER", kTestKey);
  ASSERT_EQ(found->size(), 1u);
  const auto& hit = found->front();
  EXPECT_EQ(hit.ThinkingContent, "why");
  EXPECT_EQ(hit.SearchResults + hit.Images + hit.Attachments + hit.ToolCalls, "[1][2][3][4]");
}

TEST_F(SearchTest, OnlyTheNewest500AreSearched) {
  // Message 0 is the oldest of 501 and falls just outside the newest 500, so its "hello" is not
  // found.
  insert_messages(501, [](int i) { return i == 0 ? "hello from the oldest" : "filler"; });
  EXPECT_TRUE(store::SearchMessages(db(), "hello", kTestKey)->empty());
  // All 500 remaining messages match, which shows that the range is no smaller than 500 and that
  // the number of results is not cut further.
  EXPECT_EQ(store::SearchMessages(db(), "filler", kTestKey)->size(), 500u);
}

TEST_F(SearchTest, ScanLimitWarningCarriesCountsButNotTheQuery) {
  struct Case {
    int stored;
    bool warns;
  };
  // One count lies below the limit and one above it; a store with exactly 500 messages is not
  // covered.
  for (const Case& c : {Case{499, false}, Case{600, true}}) {
    SCOPED_TRACE(c.stored);
    // Besides setting the count, this frees the ids: the second call to insert_messages starts at
    // m0 again and would otherwise break the primary key.
    RawDb(db_path()).exec("DELETE FROM messages");
    insert_messages(c.stored, [](int) { return "text"; });
    LogCapture logs;
    ASSERT_TRUE(store::SearchMessages(db(), "private words", kTestKey));
    auto warning = logs.find(kScanLimitWarning);
    ASSERT_EQ(warning.has_value(), c.warns);
    if (!warning) continue;
    EXPECT_EQ(warning->level, log::Level::warn);
    // 600 are stored, but the scan stops at 500.
    EXPECT_EQ(field(*warning, "scanned"), 500);
    EXPECT_EQ(field(*warning, "limit"), 500);
    // "private words" has 7 + 1 + 5 = 13 characters; only this length may be logged.
    EXPECT_EQ(field(*warning, "query_length"), 13);
    // Searches the whole formatted entry, so the query may not slip in through the message or any
    // field.
    EXPECT_EQ(log::format_json_line(*warning).find("private"), std::string::npos);
  }
}

}  // namespace
}  // namespace quenlo::testing
