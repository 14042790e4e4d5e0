// Shared pieces of the store tests: a database in a fresh folder, a fixed data key, and a raw
// SQLite connection for looking at stored bytes and for building old-version databases.
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "secrets/secrets.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace quenlo::testing {

inline const secrets::Key kTestKey = std::string(32, 'k');

// A plain connection outside the store, as another program (or an older version) would hold.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path);
  ~RawDb();
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Runs test SQL; fails the test on error.
  void exec(const std::string& sql);
  // The first column of every row, NULL as nullopt.
  std::vector<std::optional<std::string>> column(const std::string& sql);
  // The first column of the first row (NULL as nullopt; no row fails the test).
  std::optional<std::string> value(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

class StoreTest : public ::testing::Test {
 protected:
  std::filesystem::path db_path() const { return dir_ / "data" / "quenlo.db"; }

  // Opens (and migrates) the database of this test; fails the test on error.
  store::Database& open(const secrets::Key& key = kTestKey, store::Options options = {});
  void close() { db_.reset(); }
  store::Database& db() { return *db_; }

  store::Conversation make_conversation(const std::string& title, SystemTime created = store::kZeroTime);
  store::Message make_message(const std::string& conversation_id, const std::string& role,
                              const std::string& content, SystemTime created = store::kZeroTime);

  TempDir dir_;
  std::unique_ptr<store::Database> db_;
};

// A time `ago` before now.
SystemTime ago(std::chrono::system_clock::duration ago);

}  // namespace quenlo::testing
