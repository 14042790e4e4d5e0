// A thin RAII layer over the SQLite C API: one Connection per sqlite3 handle and one Statement
// per prepared statement. Values only ever reach SQL as bound parameters. A Connection can be
// given a Context: while it is set, a statement that runs past the context's deadline (or is
// cancelled) is interrupted and fails with the context's error, and lock waits end with it too.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace quenlo::store {

// A single-row read found nothing. Survives wrapping: check with error.is(kNoRows).
inline constexpr ErrorKind kNoRows{"no rows in result set"};

class Statement;

class Connection {
 public:
  // Opens (creating when missing) the database file with foreign keys on, WAL journal and a
  // lock wait of `busy_timeout` before a statement fails with "database is locked".
  static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path,
                                                  std::chrono::milliseconds busy_timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs constant SQL text, which may hold several statements. Never give it outside values.
  Status exec(const char* sql);
  Result<Statement> prepare(std::string_view sql);
  // Prepares, binds and runs one statement that returns no rows.
  template <typename... Args>
  Status execute(std::string_view sql, const Args&... args);

  // The context that bounds what this connection runs from now on; nullopt lifts the bound.
  void set_context(std::optional<Context> context) { context_ = std::move(context); }
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
  // Rows inserted, changed or deleted through this connection since it was opened.
  int64_t total_changes() const { return sqlite3_total_changes64(db_); }
  // Rolls back an open transaction without any deadline, so clean-up runs even after the
  // operation's time has passed. Errors are ignored: there is nothing left to undo then.
  void rollback_quietly();

  // The context's error once it has ended (deadline passed or cancelled).
  std::optional<Error> ended() const;
  // The error of a failed call: the context's error when it ended the call, else SQLite's text.
  Error error(int rc) const;

 private:
  Connection(sqlite3* db, std::chrono::milliseconds busy_timeout);
  static int on_progress(void* self);
  static int on_busy(void* self, int attempt);

  sqlite3* db_;
  std::chrono::milliseconds busy_timeout_;
  std::chrono::steady_clock::time_point busy_since_{};
  std::optional<Context> context_;
};

class Statement {
 public:
  Statement(Connection& connection, sqlite3_stmt* stmt) : connection_(&connection), stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Binds the arguments to the parameters 1..n in order.
  template <typename... Args>
  Status bind(const Args&... args) {
    int index = 0;
    Status status;
    ((status = status ? bind_one(++index, args) : status), ...);
    return status;
  }

  // Advances to the next row: true on a row, false when done.
  Result<bool> step();
  // Steps a statement that returns no rows to its end.
  Status run();
  // Makes the statement ready to run again with new bindings.
  void reset();

  // Text of a column; NULL reads as empty text.
  std::string text(int column) const;
  // The same without a copy, valid until the statement steps on or ends.
  std::string_view text_view(int column) const;
  // A NULL number reads as 0.
  double real(int column) const;

 private:
  Status bind_one(int index, std::string_view value);
  Status bind_one(int index, const std::string& value) { return bind_one(index, std::string_view(value)); }
  Status bind_one(int index, const char* value) { return bind_one(index, std::string_view(value)); }
  Status bind_one(int index, double value);
  Status bind_one(int index, int64_t value);
  Status bind_one(int index, int value) { return bind_one(index, static_cast<int64_t>(value)); }
  Status check_bind(int rc);

  Connection* connection_;
  sqlite3_stmt* stmt_;
};

template <typename... Args>
Status Connection::execute(std::string_view sql, const Args&... args) {
  auto statement = prepare(sql);
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind(args...); !bound) return bound;
  return statement->run();
}

}  // namespace quenlo::store
