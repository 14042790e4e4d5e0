// The last result of a read, kept until something is written through the database handle: for
// reads the page repeats far more often than the data changes (the conversation list).
// Concurrent callers that find it out of date wait for one of them to read again rather than
// all reading at once.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "common/error.h"
#include "store/database.h"

namespace quenlo::store {

template <typename T>
class KeptRead {
 public:
  explicit KeptRead(const Database& db) : db_(db) {}

  // The kept result while nothing was written since it was read; otherwise `read`'s, which is
  // kept when it succeeds.
  Result<T> get(const std::function<Result<T>()>& read) {
    std::lock_guard lock(mutex_);
    // Taken before reading: a write that ends during the read makes the result out of date.
    const uint64_t writes = db_.write_count();
    if (kept_ && writes_at_read_ == writes) return *kept_;
    auto fresh = read();
    if (!fresh) return fresh;
    kept_ = *fresh;
    writes_at_read_ = writes;
    return fresh;
  }

 private:
  const Database& db_;
  std::mutex mutex_;
  std::optional<T> kept_;     // guarded by mutex_
  uint64_t writes_at_read_ = 0;  // guarded by mutex_
};

}  // namespace quenlo::store
