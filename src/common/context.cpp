/*
 * Implements cancellation as a tree of shared State nodes, each guarded by its own mutex.
 * Cancelling a node marks it, wakes its waiters, runs its callbacks and then descends into its
 * children, so a node's own flag is enough to tell whether an ancestor was cancelled. Deadlines
 * are not pushed down: they are found by walking up the parents and compared with the clock when
 * asked for.
 */
#include "common/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace quenlo {

// A child owns its parent, but a parent only watches its children, so dropped children are freed
// and no ownership cycle forms.
struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> own_deadline;

  std::mutex mutex;
  std::condition_variable changed;
  bool cancelled = false;
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_callback = 1;
  // Held while callbacks run, so a Subscription that is being destroyed waits for its
  // callback to finish instead of letting it touch freed state.
  std::mutex running_callbacks;

  // The nearer limit wins: 10 s here under a parent with 4 s left gives the parent's. No lock is
  // taken, because own_deadline is set before the context is handed out and not changed later.
  std::optional<Clock::time_point> deadline() const {
    auto inherited = parent ? parent->deadline() : std::nullopt;
    if (!own_deadline) return inherited;
    if (!inherited) return own_deadline;
    return std::min(*own_deadline, *inherited);
  }

  bool is_cancelled() {
    std::lock_guard lock(mutex);
    return cancelled;
  }

  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    std::map<uint64_t, std::function<void()>> to_run;
    {
      // Both lists are moved out under the lock and used after it is released, so a callback may
      // query this same context without deadlocking.
      std::lock_guard lock(mutex);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
      to_run.swap(callbacks);
    }
    changed.notify_all();
    {
      std::lock_guard running(running_callbacks);
      for (auto& [id, callback] : to_run) callback();
    }
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->cancel();
    }
  }
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::with_cancel() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  bool parent_cancelled;
  {
    // Checking the flag and joining the list under one lock leaves no gap: a concurrent cancel
    // either finds the child in the list or is seen here.
    std::lock_guard lock(state_->mutex);
    parent_cancelled = state_->cancelled;
    if (!parent_cancelled) {
      std::erase_if(state_->children, [](const auto& weak) { return weak.expired(); });
      state_->children.push_back(child);
    }
  }
  if (parent_cancelled) child->cancel();
  return Context(child);
}

Context Context::with_timeout(Clock::duration timeout) const {
  return with_deadline(Clock::now() + timeout);
}

Context Context::with_deadline(Clock::time_point deadline) const {
  Context child = with_cancel();
  child.state_->own_deadline = deadline;
  return child;
}

void Context::cancel() const { state_->cancel(); }

std::optional<Error> Context::err() const {
  // Cancellation is reported ahead of a deadline that has also passed.
  if (state_->is_cancelled()) return Error(kCanceled);
  auto limit = state_->deadline();
  if (limit && Clock::now() >= *limit) return Error(kDeadlineExceeded);
  return std::nullopt;
}

bool Context::done() const { return err().has_value(); }

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline(); }

bool Context::wait_for(Clock::duration duration) const {
  auto until = Clock::now() + duration;
  // Nothing signals a passing deadline, so the wait itself must be cut to end there.
  if (auto limit = state_->deadline(); limit && *limit < until) until = *limit;
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_until(lock, until, [&] { return state_->cancelled; });
  lock.unlock();
  return done();
}

Context::Subscription Context::on_cancel(std::function<void()> callback) const {
  std::unique_lock lock(state_->mutex);
  if (state_->cancelled) {
    // The callback may use this context, which would deadlock if the mutex were still held.
    lock.unlock();
    callback();
    return {};
  }
  uint64_t id = state_->next_callback++;
  state_->callbacks.emplace(id, std::move(callback));
  return Subscription(state_, id);
}

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    this->~Subscription();
    state_ = std::move(other.state_);
    // Zeroing the source's id keeps its destructor from unregistering the callback this handle now
    // owns.
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Subscription::~Subscription() {
  if (auto state = state_.lock(); state && id_ != 0) {
    {
      std::lock_guard lock(state->mutex);
      state->callbacks.erase(id_);
    }
    std::lock_guard running(state->running_callbacks);
  }
  state_.reset();
  id_ = 0;
}

}  // namespace quenlo
