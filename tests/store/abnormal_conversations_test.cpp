// The start-up clean-up of conversations left without a user message.
#include <fmt/format.h>

#include "store/store_fixture.h"
#include "support/log_capture.h"

namespace quenlo::testing {
namespace {

using namespace std::chrono_literals;

// `time` as database text in a fixed zone offset (in minutes), whatever the local zone is.
std::string db_time_at_offset(SystemTime time, int offset_minutes) {
  // gmtime_r splits a time as UTC, so the offset is added first and the fields come out as the
  // wall clock of that zone. With an offset of -720, 12:00 UTC is written as 00:00:00-12:00, which
  // still names the same point in time.
  std::time_t shifted = std::chrono::system_clock::to_time_t(time) + offset_minutes * 60;
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  // The sign is printed on its own, so hours and minutes come from the magnitude: -90 gives
  // "-01:30", where dividing the signed value would put a minus into both parts.
  int magnitude = std::abs(offset_minutes);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{}{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

class AbnormalConversationsTest : public StoreTest {
 protected:
  void SetUp() override { open(); }
};

TEST_F(AbnormalConversationsTest, RemovesOnlyOldConversationsWithoutUserMessages) {
  struct Case {
    std::string title;
    std::vector<std::string> roles;
    std::chrono::minutes age;
    std::optional<int> offset_minutes;  // stored in this zone instead of the local one
    bool removed;
  };
  const std::vector<Case> cases = {
      {"assistant only, 10 min", {"assistant"}, 10min, std::nullopt, true},
      {"empty, 10 min", {}, 10min, std::nullopt, true},
      {"assistant only, 2 min", {"assistant"}, 2min, std::nullopt, false},
      {"with a user message, 1 hour", {"user", "assistant"}, 60min, std::nullopt, false},
      // Text comparison would get these two wrong: the point in time decides.
      {"2 min, written at -12:00", {}, 2min, -12 * 60, false},
      {"10 min, written at +14:00", {}, 10min, 14 * 60, true},
  };
  std::vector<std::string> expected_removed;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Later cases are updated more recently, so the result lists them first.
    auto conversation = make_conversation(c.title, ago(c.age));
    for (const auto& role : c.roles) make_message(conversation.ID, role, "text");
    // Case 0 gets 60 minutes ago and case 5 gets 55. The two cases created 2 minutes ago thus have
    // an updated_at 58 and 56 minutes old, and they stay only if the clean-up judges age by
    // created_at.
    std::string updated = format_db_time(ago(1h - std::chrono::minutes(i)));
    std::string created = c.offset_minutes ? db_time_at_offset(ago(c.age), *c.offset_minutes)
                                           : format_db_time(ago(c.age));
    // Both times are set by raw SQL after the messages are in, so the row ends up with exactly
    // these texts, including the ones in a foreign zone.
    RawDb(db_path()).exec(fmt::format("UPDATE conversations SET created_at = '{}', updated_at = '{}' WHERE id = '{}'",
                                      created, updated, conversation.ID));
    // Inserting at the front turns case order into newest-updated-first: the +14:00 case, then
    // "empty, 10 min", then "assistant only, 10 min".
    if (c.removed) expected_removed.insert(expected_removed.begin(), c.title);
  }

  LogCapture logs;
  auto removed = store::CleanupAbnormalConversations(db(), kTestKey);
  ASSERT_TRUE(removed.has_value());
  std::vector<std::string> titles;
  for (const auto& conversation : *removed) {
    titles.push_back(conversation.Title);
    EXPECT_EQ(conversation.Reason, "no_user_messages");
    EXPECT_FALSE(store::GetConversation(db(), conversation.ID, kTestKey).has_value());
  }
  EXPECT_EQ(titles, expected_removed);
  EXPECT_EQ(store::ListConversations(db(), kTestKey)->size(), cases.size() - expected_removed.size());

  auto entry = logs.find("[cleanup] removed abnormal conversation");
  ASSERT_TRUE(entry);
  // The first conversation in the result is the last case, the one updated most recently, and the
  // entry found must be about that one.
  EXPECT_EQ(field(*entry, "id"), removed->front().ID);
  EXPECT_EQ(field(*entry, "reason"), "no_user_messages");
  EXPECT_EQ(field(*entry, "title_length"), 25);  // "10 min, written at +14:00"
  // Titles are private text, so the log carries the length and no title field.
  EXPECT_EQ(field(*entry, "title"), nullptr);
  EXPECT_TRUE(store::CleanupAbnormalConversations(db(), kTestKey)->empty());
}

TEST_F(AbnormalConversationsTest, FailedDeletionIsLoggedAndLeftOut) {
  open(kTestKey, {.busy_timeout = 100ms});
  auto stuck = make_conversation("stuck", ago(10min));
  RawDb other(db_path());
  // BEGIN IMMEDIATE takes SQLite's write lock at once. In WAL mode reads go on, so the clean-up
  // still finds the conversation, but its delete transaction cannot begin.
  other.exec("BEGIN IMMEDIATE; INSERT INTO settings (key, value) VALUES ('held', '1');");

  LogCapture logs;
  auto removed = store::CleanupAbnormalConversations(db(), kTestKey);
  other.exec("ROLLBACK");
  // One conversation that cannot be deleted does not fail the whole call; it is logged and missing
  // from the result.
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(removed->empty());
  auto failed = logs.find("[cleanup] failed to delete abnormal conversation");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, log::Level::error);
  EXPECT_EQ(field(*failed, "id"), stuck.ID);
  EXPECT_EQ(field(*failed, "error"), "begin transaction: database is locked");
  EXPECT_TRUE(store::GetConversation(db(), stuck.ID, kTestKey).has_value());
}

}  // namespace
}  // namespace quenlo::testing
