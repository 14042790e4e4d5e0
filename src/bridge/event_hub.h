// Fans the application's events out to the page's open event streams. Every stream has its
// own bounded queue, so a stalled or vanished page never blocks the task that emits (the chat
// engine streams tokens through here): when a queue is full its oldest event is dropped and
// counted. Events keep the order in which emit() was called, on every stream.
//
// Wire format on the stream (server-sent events), one frame per event, the event's name as the
// SSE event type and its argument as the data:
//   event: chat:stream\ndata: {"type":"token",...}\n\n
// The JSON is written on one line (line breaks inside texts are escaped), so a frame never
// spans more than one "data:" line. Comment lines (": ping\n\n") keep idle streams checked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/event_sink.h"

namespace quenlo::bridge {

inline constexpr std::size_t kDefaultEventQueueLimit = 10'000;
inline constexpr std::size_t kRetainedEventLimit = 16;

// One frame of the stream for an event.
std::string format_event_frame(std::string_view name, const nlohmann::ordered_json& payload);

// One open stream's queue of frames.
class EventSubscription {
 public:
  explicit EventSubscription(std::size_t limit) : limit_(limit) {}

  // Waits up to `timeout` for frames and takes all that are queued. Empty after a timeout;
  // nullopt once the subscription is closed (frames queued before that are still returned).
  std::optional<std::vector<std::string>> take(std::chrono::steady_clock::duration timeout);

  void push(const std::string& frame);
  // Wakes the reader; no frame is accepted afterwards.
  void close();
  bool closed() const;
  // Frames dropped because the queue was full.
  std::size_t dropped() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> frames_;
  std::size_t dropped_ = 0;
  bool closed_ = false;
};

class EventHub : public chat::EventSink {
 public:
  explicit EventHub(std::size_t queue_limit = kDefaultEventQueueLimit) : queue_limit_(queue_limit) {}

  // Queues the event on every open subscription; never blocks on a reader.
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override;
  // Emits the event and keeps it (the latest kRetainedEventLimit) for subscriptions opened later.
  void emitRetained(std::string_view name, const nlohmann::ordered_json& payload) override;

  // A new subscription that receives the retained events, then every event emitted from now
  // on. It ends when the holder drops it or when close_all() is called.
  std::shared_ptr<EventSubscription> subscribe();

  // Closes every open subscription (the server calls this when it stops, so stream handlers
  // return at once).
  void close_all();

  std::size_t subscriber_count() const;

 private:
  void push_to_all(const std::string& frame);  // under mutex_

  const std::size_t queue_limit_;
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<EventSubscription>> subscribers_;
  std::deque<std::string> retained_;
};

}  // namespace quenlo::bridge
