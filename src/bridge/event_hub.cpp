/*
 * Formats each event once and copies the frame into every live subscription's queue, which a
 * reader drains with take(). Locks are taken in one order, the hub's and then the subscription's.
 * The hub holds only weak pointers, so a subscription ends when its holder releases it.
 */
#include "bridge/event_hub.h"

#include <algorithm>

#include "common/json_text.h"
#include "common/log.h"

namespace quenlo::bridge {

std::string format_event_frame(std::string_view name, const nlohmann::ordered_json& payload) {
  // json_text replaces invalid UTF-8 (engine output can hold any bytes) instead of throwing,
  // and escapes line breaks, so the payload is always one data line.
  return "event: " + std::string(name) + "\ndata: " + json_text::write(payload) + "\n\n";
}

std::optional<std::vector<std::string>> EventSubscription::take(
    std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wakeups and frames or a close that arrived before the wait
  // began.
  ready_.wait_for(lock, timeout, [&] { return closed_ || !frames_.empty(); });
  // With two frames queued at close, the next take() returns both and the one after returns
  // nullopt.
  if (closed_ && frames_.empty()) return std::nullopt;
  std::vector<std::string> frames(std::make_move_iterator(frames_.begin()),
                                  std::make_move_iterator(frames_.end()));
  // Moved-from strings still count as elements, so they have to be removed.
  frames_.clear();
  return frames;
}

void EventSubscription::push(const std::string& frame) {
  bool first_drop = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (frames_.size() >= limit_) {
      frames_.pop_front();
      // The old count is compared, so only the first drop of a subscription logs a warning.
      first_drop = dropped_++ == 0;
    }
    frames_.push_back(frame);
  }
  // Notified after unlocking, so the reader does not wake to a mutex still held here.
  ready_.notify_one();
  if (first_drop) {
    log::warn("[bridge] event stream is not keeping up, dropping its oldest events",
              {{"queue_limit", limit_}});
  }
}

void EventSubscription::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

bool EventSubscription::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t EventSubscription::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void EventHub::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  const std::string frame = format_event_frame(name, payload);
  // Pushing under the hub's lock gives every subscription the same order of events.
  std::lock_guard lock(mutex_);
  push_to_all(frame);
}

void EventHub::emitRetained(std::string_view name, const nlohmann::ordered_json& payload) {
  const std::string frame = format_event_frame(name, payload);
  std::lock_guard lock(mutex_);
  push_to_all(frame);
  // Stored under the same lock as the push, so a concurrent subscribe() gets this frame exactly
  // once, either replayed or pushed.
  retained_.push_back(frame);
  if (retained_.size() > kRetainedEventLimit) retained_.pop_front();
}

void EventHub::push_to_all(const std::string& frame) {
  // Dropped subscriptions are swept here, so they stay listed until the next event.
  std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : subscribers_) {
    if (auto subscription = weak.lock()) subscription->push(frame);
  }
}

std::shared_ptr<EventSubscription> EventHub::subscribe() {
  auto subscription = std::make_shared<EventSubscription>(queue_limit_);
  std::lock_guard lock(mutex_);
  // Replay and registration share one lock hold, so no event can slip between them or arrive ahead
  // of the retained ones.
  for (const auto& frame : retained_) subscription->push(frame);
  subscribers_.push_back(subscription);
  return subscription;
}

void EventHub::close_all() {
  std::lock_guard lock(mutex_);
  for (const auto& weak : subscribers_) {
    if (auto subscription = weak.lock()) subscription->close();
  }
  subscribers_.clear();
}

std::size_t EventHub::subscriber_count() const {
  std::lock_guard lock(mutex_);
  // Counts live entries instead of using size(), since expired ones may await the next sweep.
  return std::count_if(subscribers_.begin(), subscribers_.end(),
                       [](const auto& weak) { return !weak.expired(); });
}

}  // namespace quenlo::bridge
