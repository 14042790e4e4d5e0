// The event hub: the frame format, order on every stream, and bounded queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bridge/event_hub.h"
#include "support/log_capture.h"

namespace quenlo::bridge {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Everything queued on a subscription now.
std::vector<std::string> drain(EventSubscription& subscription) {
  // take(0s) does not wait. A stream that has ended gives no value and is turned into an empty
  // list here, so tests that must tell ended from empty call take() themselves.
  return subscription.take(0s).value_or(std::vector<std::string>{});
}

// A frame as {"name": …, "payload": …}: its event line and its one data line.
ordered_json event_of(const std::string& frame) {
  // "event: " and "\ndata: " are both 7 characters long, and the frame ends with 2 newlines, hence
  // the 9 below. For "event: tick\ndata: 5\n\n" the size is 21 and data is 11: the name is the 4
  // characters from 7, and the payload is the 21 - 11 - 9 = 1 character from 18.
  const auto data = frame.find("\ndata: ");
  EXPECT_TRUE(frame.starts_with("event: ") && data != std::string::npos && frame.ends_with("\n\n")) << frame;
  // EXPECT_TRUE does not leave the function, so this return keeps npos out of the offset
  // arithmetic.
  if (data == std::string::npos) return nullptr;
  return {{"name", frame.substr(7, data - 7)}, {"payload", ordered_json::parse(frame.substr(data + 7, frame.size() - data - 9))}};
}

TEST(EventFrame, IsOneEventLineAndOneDataLineWhateverThePayloadHolds) {
  // The payload holds a line break, which must stay escaped or it would split the data line, and a
  // byte that is not valid UTF-8, which must become U+FFFD instead of making the frame fail.
  const std::string frame = format_event_frame(
      "server:log", ordered_json{{"line", "first\nsecond"}, {"raw", std::string("bad \xff byte")}});
  // One newline ends the event line and two end the frame.
  EXPECT_EQ(std::ranges::count(frame, '\n'), 3) << frame;
  EXPECT_EQ(event_of(frame),
            ordered_json::parse(R"({"name":"server:log","payload":{"line":"first\nsecond",)"
                                R"("raw":"bad \ufffd byte"}})"));
}

TEST(EventHub, EveryStreamGetsEveryEventInOrder) {
  EventHub hub;
  auto first = hub.subscribe();
  hub.emit("chat:stream", {{"type", "token"}, {"content", "a"}});
  auto second = hub.subscribe();  // sees only what comes after it subscribed
  hub.emit("chat:stream", {{"type", "token"}, {"content", "b"}});
  hub.emit("search:autoDisabled", nullptr);

  std::vector<std::string> names_first;
  for (const auto& frame : drain(*first)) names_first.push_back(event_of(frame)["name"]);
  EXPECT_EQ(names_first, (std::vector<std::string>{"chat:stream", "chat:stream", "search:autoDisabled"}));
  // Two frames, starting with "b", show that the event emitted before this subscription was not
  // delivered to it.
  auto frames_second = drain(*second);
  ASSERT_EQ(frames_second.size(), 2u);
  EXPECT_EQ(event_of(frames_second[0])["payload"]["content"], "b");
}

TEST(EventHub, RetainedEventsReachStreamsOpenedLater) {
  EventHub hub;
  // A plain event with no subscriber is not kept, so it must not appear in the late stream.
  hub.emit("server:log", "gone");
  // Emits 0 up to the limit + 1, two more than are kept. 0 and 1 fall out, so the late stream
  // starts with 2, ends its retained part with limit + 1, and then gets the one plain event
  // emitted after it subscribed.
  for (int i = 0; i < static_cast<int>(kRetainedEventLimit) + 2; ++i) hub.emitRetained("app:error", i);
  auto late = hub.subscribe();
  hub.emit("server:log", "after");

  auto frames = drain(*late);
  ASSERT_EQ(frames.size(), kRetainedEventLimit + 1);
  EXPECT_EQ(event_of(frames.front())["payload"], 2);  // the oldest beyond the limit are gone
  EXPECT_EQ(event_of(frames[kRetainedEventLimit - 1])["payload"], static_cast<int>(kRetainedEventLimit) + 1);
  EXPECT_EQ(event_of(frames.back())["payload"], "after");
}

// The two threads may interleave in any way; only the order within each one is promised. Nothing
// is read until both are done, so the hub's default queue has to hold all 4000 frames.
TEST(EventHub, ConcurrentEmittersKeepTheirOwnOrder) {
  EventHub hub;
  auto subscription = hub.subscribe();
  constexpr int kPerEmitter = 2000;
  auto emitter = [&](const std::string& who) {
    for (int i = 0; i < kPerEmitter; ++i) hub.emit("tick", {{"who", who}, {"n", i}});
  };
  std::thread a(emitter, "a");
  std::thread b(emitter, "b");
  // Both threads must be finished before draining, because drain() does not wait and would miss
  // later events.
  a.join();
  b.join();

  std::map<std::string, int> next;
  for (const auto& frame : drain(*subscription)) {
    auto payload = event_of(frame)["payload"];
    // A missing map entry starts at 0, so each emitter's n must equal the number of its events
    // seen so far. A lost, repeated or swapped event breaks the match.
    EXPECT_EQ(payload["n"].get<int>(), next[payload["who"]]++);
  }
  EXPECT_EQ(next["a"], kPerEmitter);
  EXPECT_EQ(next["b"], kPerEmitter);
}

TEST(EventHub, AFullQueueDropsItsOldestEventsAndWarnsOnce) {
  testing::LogCapture logs;
  // Room for three frames. Of the events 0 to 4, the first two are pushed out and 2, 3 and 4
  // remain. Two events are dropped but only one warning is logged.
  EventHub hub(3);
  auto stalled = hub.subscribe();
  for (int i = 0; i < 5; ++i) hub.emit("tick", i);

  auto frames = drain(*stalled);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(event_of(frames.front())["payload"], 2);
  EXPECT_EQ(event_of(frames.back())["payload"], 4);
  EXPECT_EQ(stalled->dropped(), 2u);
  EXPECT_EQ(logs.count("[bridge] event stream is not keeping up, dropping its oldest events"), 1u);
}

TEST(EventHub, ClosingEndsStreamsAfterWhatWasQueued) {
  EventHub hub;
  auto open = hub.subscribe();
  auto dropped = hub.subscribe();
  // Letting go of the handle is enough to unsubscribe; there is no separate call for it.
  dropped.reset();
  EXPECT_EQ(hub.subscriber_count(), 1u);

  hub.emit("last", 1);
  hub.close_all();
  // What was queued before the close is still delivered, then the stream is over.
  EXPECT_EQ(open->take(0s).value().size(), 1u);
  // The long timeout is deliberate: once a closed stream is empty, take() must return at once. If
  // it waited for new events instead, the test would hang.
  EXPECT_FALSE(open->take(1h).has_value());
  // Emitting after the close is allowed and reaches nobody, so the ended stream stays ended.
  hub.emit("after", 2);
  EXPECT_FALSE(open->take(0s).has_value());
  EXPECT_EQ(hub.subscriber_count(), 0u);
}

}  // namespace
}  // namespace quenlo::bridge
