#include "store/database.h"

namespace quenlo::store {

Result<std::unique_ptr<Database>> Database::open(const std::filesystem::path& path,
                                                 Options options) {
  std::unique_ptr<Database> db(new Database(path, options));
  // Open one connection now, so a file that cannot be opened is reported here and not by
  // the first operation.
  auto first = db->acquire(Context::background());
  if (!first) return fail(first.error());
  return db;
}

Database::Database(std::filesystem::path path, Options options)
    : path_(std::move(path)), options_(options) {}

Database::~Database() { close(); }

Result<Database::Lease> Database::acquire(const Context& context) {
  // Wake the wait below when the context is cancelled; deadlines end it through wait_until.
  auto wake = context.on_cancel([this] {
    std::lock_guard lock(mutex_);
    released_.notify_all();
  });
  std::unique_lock lock(mutex_);
  for (;;) {
    if (closed_) return fail("database is closed");
    if (auto ended = context.err()) return fail(*ended);
    if (!idle_.empty()) {
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(connection), context);
    }
    if (open_ < options_.max_open) {
      ++open_;
      lock.unlock();
      auto connection = Connection::open(path_, options_.busy_timeout);
      if (!connection) {
        lock.lock();
        --open_;
        released_.notify_one();
        return fail(connection.error());
      }
      return Lease(*this, std::move(*connection), context);
    }
    if (auto deadline = context.deadline()) {
      released_.wait_until(lock, *deadline);
    } else {
      released_.wait(lock);
    }
  }
}

void Database::release(std::unique_ptr<Connection> connection) {
  std::unique_ptr<Connection> surplus;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || idle_.size() >= options_.max_idle) {
      surplus = std::move(connection);
      --open_;
    } else {
      idle_.push_back(std::move(connection));
    }
  }
  released_.notify_one();
}

Context Database::operation_context() const {
  return Context::background().with_timeout(options_.operation_timeout);
}

void Database::close() {
  std::vector<std::unique_ptr<Connection>> unused;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    open_ -= idle_.size();
    unused.swap(idle_);
  }
  released_.notify_all();
}

Database::Stats Database::stats() const {
  std::lock_guard lock(mutex_);
  return Stats{.open = open_, .idle = idle_.size()};
}

Database::Lease::Lease(Database& db, std::unique_ptr<Connection> connection,
                       const Context& context)
    : db_(&db), connection_(std::move(connection)), changes_at_start_(connection_->total_changes()) {
  connection_->set_context(context);
}

Database::Lease::~Lease() {
  if (!connection_) return;
  connection_->set_context(std::nullopt);
  connection_->rollback_quietly();
  // Counted only now that the changes are committed (or undone), so a reader that sees the
  // new count also sees the new rows.
  if (connection_->total_changes() != changes_at_start_) {
    db_->write_count_.fetch_add(1, std::memory_order_release);
  }
  db_->release(std::move(connection_));
}

Result<Transaction> Transaction::begin(Connection& connection) {
  if (auto begun = connection.exec("BEGIN IMMEDIATE"); !begun) return fail(begun.error());
  return Transaction(connection);
}

Transaction::~Transaction() {
  if (connection_) connection_->rollback_quietly();
}

Status Transaction::commit() {
  auto committed = connection_->exec("COMMIT");
  // A failed COMMIT can leave the transaction open; the destructor then rolls it back.
  if (committed) connection_ = nullptr;
  return committed;
}

}  // namespace quenlo::store
