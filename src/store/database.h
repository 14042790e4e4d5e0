// The database handle: a small pool of SQLite connections to one file, shared by every thread
// of the program. Operations borrow a connection for the span of one call (a Lease) under a
// Context, which bounds both the wait for a free connection and the statements run on it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "secrets/secrets.h"
#include "store/sqlite.h"

namespace quenlo::store {

struct Options {
  // How long a statement waits for a lock held by another connection before it fails with
  // "database is locked".
  std::chrono::milliseconds busy_timeout{5000};
  // The deadline of every operation that has one, counted from the operation's start.
  std::chrono::milliseconds operation_timeout{10000};
  // Connections open at once at most, and how many of them stay open while unused: all of them
  // by default, since in bursts of page calls those closed were opened again at once, each with
  // an empty page cache and the schema to read anew.
  size_t max_open = 4;
  size_t max_idle = 4;
};

class Database {
 public:
  class Lease;
  struct Stats {
    size_t open = 0;
    size_t idle = 0;
  };

  // Opens the file (creating it when missing) and checks that a first connection works.
  static Result<std::unique_ptr<Database>> open(const std::filesystem::path& path,
                                                Options options = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Borrows a connection, waiting while all are in use, for as long as `context` allows.
  // Every lease must end before the Database is destroyed.
  Result<Lease> acquire(const Context& context);

  // A fresh context carrying the operation deadline.
  Context operation_context() const;

  // Closes the unused connections now and the borrowed ones when they come back; later
  // acquisitions fail. Idempotent.
  void close();

  Stats stats() const;

  // Counts the leases that changed rows, counted when they end (after their commit or
  // rollback). A value read before a read that equals the value read later means nothing was
  // written through this handle in between, so what was read then still holds.
  uint64_t write_count() const { return write_count_.load(std::memory_order_acquire); }

  // Runs one statement that returns no rows.
  template <typename... Args>
  Status execute(const Context& context, std::string_view sql, const Args&... args);

 private:
  Database(std::filesystem::path path, Options options);
  void release(std::unique_ptr<Connection> connection);

  std::filesystem::path path_;
  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mutex_
  size_t open_ = 0;                                // guarded by mutex_
  bool closed_ = false;                            // guarded by mutex_
  std::atomic<uint64_t> write_count_ = 0;
};

// A borrowed connection. Going out of scope rolls back any transaction left open and returns
// the connection to the pool.
class Database::Lease {
 public:
  Lease(Database& db, std::unique_ptr<Connection> connection, const Context& context);
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  Connection& operator*() const { return *connection_; }
  Connection* operator->() const { return connection_.get(); }

 private:
  Database* db_;
  std::unique_ptr<Connection> connection_;
  int64_t changes_at_start_;
};

// An explicit write transaction. It takes the write lock at once (BEGIN IMMEDIATE), so lock
// waits happen here and not halfway through; it rolls back unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Status commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

// The rows of one query together with the connection they are read from.
class Rows {
 public:
  Rows(Database::Lease lease, Statement statement)
      : lease_(std::move(lease)), statement_(std::move(statement)) {}

  Result<bool> next() { return statement_.step(); }
  const Statement& row() const { return statement_; }

 private:
  Database::Lease lease_;  // declared first: the statement must end before the lease
  Statement statement_;
};

// Runs a query and hands back its rows: a failure to borrow a connection, prepare or bind is
// the query's error; failures while stepping come from Rows::next.
template <typename... Args>
Result<Rows> query(Database& db, const Context& context, std::string_view sql, const Args&... args);

// Reads every row into `read`: a failed step is wrapped with `iterate_context`, an error
// returned by `read` with `scan_context`.
template <typename ReadRow>
Status for_each_row(Rows& rows, std::string_view scan_context, std::string_view iterate_context,
                    ReadRow&& read);

template <typename... Args>
Status Database::execute(const Context& context, std::string_view sql, const Args&... args) {
  auto lease = acquire(context);
  if (!lease) return fail(lease.error());
  return (*lease)->execute(sql, args...);
}

template <typename... Args>
Result<Rows> query(Database& db, const Context& context, std::string_view sql, const Args&... args) {
  auto lease = db.acquire(context);
  if (!lease) return fail(lease.error());
  auto statement = (*lease)->prepare(sql);
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind(args...); !bound) return fail(bound.error());
  return Rows(std::move(*lease), std::move(*statement));
}

template <typename ReadRow>
Status for_each_row(Rows& rows, std::string_view scan_context, std::string_view iterate_context,
                    ReadRow&& read) {
  for (;;) {
    auto more = rows.next();
    if (!more) return wrap(more.error(), iterate_context);
    if (!*more) return {};
    if (Status done = read(rows.row()); !done) return wrap(done.error(), scan_context);
  }
}

// Steps to the first row of a single-row read; no row at all fails with kNoRows.
inline Status first_row(Rows& rows) {
  auto found = rows.next();
  if (!found) return fail(found.error());
  if (!*found) return fail(kNoRows);
  return {};
}

// Creates the database file's folder (0755, with missing parents), opens the database and
// brings its schema up to date with Migrate. The returned handle stays open until destroyed.
Result<std::unique_ptr<Database>> Init(const std::filesystem::path& path, const secrets::Key& key,
                                       Options options = {});

}  // namespace quenlo::store
