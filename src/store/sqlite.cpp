/*
 * Wraps SQLite connections and prepared statements so that work stops when its context ends. The
 * context is checked before exec and each step, by the progress handler while a statement runs,
 * and by the busy handler while it waits for a lock. Connection::error then reports the context's
 * error in place of SQLite's own. A Statement keeps a plain pointer to its Connection, which must
 * outlive its use.
 */
#include "store/sqlite.h"

#include <algorithm>
#include <array>
#include <thread>

namespace quenlo::store {
namespace {

// How often (in virtual machine steps) a running statement looks at its context.
constexpr int kProgressInterval = 1000;

// Pauses between lock attempts: short at first so brief locks cost little, then steady.
constexpr std::array<std::chrono::milliseconds, 8> kBusyPauses = {
    std::chrono::milliseconds(1),  std::chrono::milliseconds(2),  std::chrono::milliseconds(5),
    std::chrono::milliseconds(10), std::chrono::milliseconds(20), std::chrono::milliseconds(25),
    std::chrono::milliseconds(50), std::chrono::milliseconds(100)};

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path,
                                                     std::chrono::milliseconds busy_timeout) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's lock on the connection, so two threads must not use one Connection
  // at the same time.
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which has to be closed; it is null only when
    // memory for it ran out. The message belongs to the handle, so it is read before the close.
    Error error(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return fail(error);
  }
  std::unique_ptr<Connection> connection(new Connection(db, busy_timeout));
  // SQLite keeps foreign key enforcement per connection, so it is set at each open; the ON DELETE
  // CASCADE on messages depends on it. The unique_ptr already owns the handle, so a failure here
  // closes it.
  if (auto set = connection->exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;"); !set) {
    return fail(set.error());
  }
  return connection;
}

Connection::Connection(sqlite3* db, std::chrono::milliseconds busy_timeout)
    : db_(db), busy_timeout_(busy_timeout) {
  // SQLite keeps `this` as a raw pointer for both handlers, so the object must not change its
  // address.
  sqlite3_busy_handler(db_, &Connection::on_busy, this);
  sqlite3_progress_handler(db_, kProgressInterval, &Connection::on_progress, this);
}

// The v2 close waits for unfinalized statements to go, where plain sqlite3_close would refuse and
// leave the handle open.
Connection::~Connection() { sqlite3_close_v2(db_); }

int Connection::on_progress(void* self) {
  auto* connection = static_cast<Connection*>(self);
  // A non-zero return makes SQLite interrupt the running statement. Without a context it runs on.
  return connection->context_ && connection->context_->done() ? 1 : 0;
}

// Our own lock wait instead of sqlite3_busy_timeout, so that a wait also ends when the
// operation's context does.
int Connection::on_busy(void* self, int attempt) {
  auto* connection = static_cast<Connection*>(self);
  auto now = std::chrono::steady_clock::now();
  // SQLite counts attempts from 0 for each lock wait, so the clock restarts here.
  if (attempt == 0) connection->busy_since_ = now;
  auto waited = now - connection->busy_since_;
  if (waited >= connection->busy_timeout_) return 0;
  // Attempts 0, 1 and 2 pause 1, 2 and 5 ms; from attempt 7 on it is 100 ms. The time left caps
  // the pause: with 30 ms remaining, a 100 ms pause becomes 30 ms.
  auto pause = std::min<std::chrono::steady_clock::duration>(
      kBusyPauses[std::min<size_t>(attempt, kBusyPauses.size() - 1)],
      connection->busy_timeout_ - waited);
  // Returning 0 gives up the lock and 1 tries again, so a context that ends during the pause stops
  // the wait.
  if (connection->context_) return connection->context_->wait_for(pause) ? 0 : 1;
  std::this_thread::sleep_for(pause);
  return 1;
}

Status Connection::exec(const char* sql) {
  if (auto over = ended()) return fail(*over);
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(error(rc));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error(rc));
  }
  return Statement(*this, stmt);
}

void Connection::rollback_quietly() {
  if (!in_transaction()) return;
  // An ended context would make on_progress interrupt the ROLLBACK too, so it is set aside and put
  // back afterwards.
  auto saved = std::exchange(context_, std::nullopt);
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  context_ = std::move(saved);
}

std::optional<Error> Connection::ended() const {
  return context_ ? context_->err() : std::nullopt;
}

Error Connection::error(int rc) const {
  if (auto over = ended()) return *over;
  // In these cases the connection's stored message may not describe this failure, so the text
  // comes from the code itself.
  if (rc == SQLITE_MISUSE || sqlite3_errcode(db_) == SQLITE_OK) return Error(sqlite3_errstr(rc));
  return Error(sqlite3_errmsg(db_));
}

// The moved-from statement is left with null, which sqlite3_finalize ignores, so the handle is
// finalized once.
Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<bool> Statement::step() {
  if (auto ended = connection_->ended()) return fail(*ended);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is taken before the reset, since later calls may replace the connection's message.
  Error error = connection_->error(rc);
  sqlite3_reset(stmt_);
  return fail(error);
}

Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps old bindings; clearing them turns parameters not bound again into NULL.
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::text(int column) const { return std::string(text_view(column)); }

std::string_view Statement::text_view(int column) const {
  // The text is fetched before its byte count because fetching may convert the value and change
  // its length.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (data == nullptr) return {};
  return std::string_view(data, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

Status Statement::bind_one(int index, std::string_view value) {
  // A null data pointer would bind NULL; empty text must stay text.
  const char* data = value.data() != nullptr ? value.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer need not outlive this
  // call.
  return check_bind(
      sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_one(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind_one(int index, int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return fail(connection_->error(rc));
  return {};
}

}  // namespace quenlo::store
