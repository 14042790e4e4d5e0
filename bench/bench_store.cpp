// SearchMessages over 500 encrypted messages, beside a baseline measured in the same run: a
// plain SQLite read of the same 500 rows (same columns, same order) without any decryption.
// The search is run twice: with a query that matches nothing (only content is decrypted) and
// with one that matches every message (each hit is decrypted whole). And the conversation list
// of 1,000 conversations beside a plain read of their rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "common/log.h"
#include "store/store.h"

namespace {

using namespace quenlo;

const secrets::Key kKey = std::string(32, 'b');
constexpr int kMessages = 500;
constexpr int kConversations = 1000;

// One database in a temporary folder, filled once for every benchmark of the run.
class StoreFixture {
 public:
  StoreFixture() {
    log::set_level(log::Level::error);  // keep the start-up lines out of the report
    std::string pattern = (std::filesystem::temp_directory_path() / "quenlo-bench-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    auto db = store::Init(folder_ / "quenlo.db", kKey);
    if (!db) throw std::runtime_error(db.error().message());
    db_ = std::move(*db);
    fill();
  }
  ~StoreFixture() {
    db_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  store::Database& db() { return *db_; }
  std::filesystem::path path() const { return folder_ / "quenlo.db"; }

 private:
  // Alternating user questions and longer assistant answers with reasoning and search results,
  // in the first of kConversations conversations.
  void fill() {
    for (int i = 1; i < kConversations; ++i) {
      store::Conversation other{.Title = fmt::format("A conversation about topic number {}", i)};
      if (!store::CreateConversation(*db_, other, kKey)) throw std::runtime_error("conversation");
    }
    store::Conversation conversation{.Title = "benchmark"};
    if (!store::CreateConversation(*db_, conversation, kKey)) throw std::runtime_error("conversation");
    auto start = std::chrono::system_clock::now() - std::chrono::hours(1);
    for (int i = 0; i < kMessages; ++i) {
      bool user = i % 2 == 0;
      store::Message message{
          .ConversationID = conversation.ID,
          .Role = user ? "user" : "assistant",
          .Content = fmt::format("message {} common {}", i, std::string(user ? 200 : 800, 'c')),
          .ThinkingContent = user ? "" : std::string(1200, 't'),
          .SearchResults = user ? "" : std::string(1500, 's'),
          .CreatedAt = start + std::chrono::seconds(i),
      };
      if (!store::CreateMessage(*db_, message, kKey)) throw std::runtime_error("message");
    }
  }

  std::filesystem::path folder_;
  std::unique_ptr<store::Database> db_;
};

StoreFixture& fixture() {
  static StoreFixture instance;
  return instance;
}

// Reads every row of `sql` (its one parameter, if any, bound to `limit`) straight from SQLite,
// copying each column's text out as the store does, without any decryption.
void plain_read(benchmark::State& state, const char* sql, int limit) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(fixture().path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  const int columns = sqlite3_column_count(stmt);
  for (auto _ : state) {
    if (sqlite3_bind_parameter_count(stmt) > 0) sqlite3_bind_int(stmt, 1, limit);
    size_t bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int column = 0; column < columns; ++column) {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
        std::string text = data ? std::string(data, static_cast<size_t>(sqlite3_column_bytes(stmt, column))) : "";
        bytes += text.size();
      }
    }
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

void plain_message_read(benchmark::State& state) {
  plain_read(state,
             "SELECT id, conversation_id, role, content, thinking_content, thinking_duration, "
             "search_results, images, attachments, tool_calls, tool_call_id, created_at "
             "FROM messages ORDER BY created_at DESC LIMIT ?",
             kMessages);
}

void search(benchmark::State& state, const char* query, size_t expected_hits) {
  for (auto _ : state) {
    auto found = store::SearchMessages(fixture().db(), query, kKey);
    if (!found || found->size() != expected_hits) {
      state.SkipWithError("unexpected search result");
      return;
    }
    benchmark::DoNotOptimize(found->data());
  }
}

void search_no_match(benchmark::State& state) { search(state, "no such words", 0); }
void search_all_match(benchmark::State& state) { search(state, "COMMON", kMessages); }

// The conversation list: a plain read of the rows beside the list as the program gives it on
// every call after its first (titles read before are not decrypted again).
void plain_conversation_read(benchmark::State& state) {
  plain_read(state, "SELECT id, title, created_at, updated_at FROM conversations ORDER BY updated_at DESC", 0);
}

void list_conversations(benchmark::State& state) {
  secrets::FieldMemo titles;
  (void)store::ListConversations(fixture().db(), kKey, &titles);
  for (auto _ : state) {
    auto listed = store::ListConversations(fixture().db(), kKey, &titles);
    if (!listed || listed->size() != kConversations) {
      state.SkipWithError("unexpected conversation list");
      return;
    }
    benchmark::DoNotOptimize(listed->data());
  }
}

BENCHMARK(plain_conversation_read)->Name("conversations_1000/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(list_conversations)->Name("conversations_1000/ListConversations")->Unit(benchmark::kMicrosecond);
BENCHMARK(plain_message_read)->Name("search_500/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(search_no_match)->Name("search_500/SearchMessages_no_match")->Unit(benchmark::kMicrosecond);
BENCHMARK(search_all_match)->Name("search_500/SearchMessages_all_match")->Unit(benchmark::kMicrosecond);

}  // namespace
