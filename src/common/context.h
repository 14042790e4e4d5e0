// Cancellation and deadlines for work that may block: engine requests, waits, workers.
// A Context is a cheap handle; copies share state. Cancelling a context cancels every context
// derived from it, never its parent. A deadline is observed by done()/wait_for() without a timer
// thread; blocking code either polls done() or waits through wait_for().
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.h"

namespace quenlo {

inline constexpr ErrorKind kCanceled{"context canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline.
  static Context background();

  Context with_cancel() const;
  Context with_timeout(Clock::duration timeout) const;
  Context with_deadline(Clock::time_point deadline) const;

  // Cancels this context and everything derived from it. Idempotent.
  void cancel() const;

  bool done() const;
  // kCanceled or kDeadlineExceeded once done; nullopt while running.
  std::optional<Error> err() const;
  // The earliest deadline along the chain, if any.
  std::optional<Clock::time_point> deadline() const;

  // Sleeps up to `duration`, waking early when the context ends. True when it ended.
  bool wait_for(Clock::duration duration) const;

  // Runs `callback` once on cancellation (at once when already cancelled). The returned handle
  // unregisters it when destroyed; the callback must not outlive what it captures otherwise.
  class Subscription;
  [[nodiscard]] Subscription on_cancel(std::function<void()> callback) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Context::Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  Subscription(Subscription&& other) noexcept { *this = std::move(other); }
  Subscription& operator=(Subscription&& other) noexcept;
  ~Subscription();

 private:
  std::weak_ptr<State> state_;
  uint64_t id_ = 0;
};

}  // namespace quenlo
