// GET /api/events: the hub's events as server-sent events, with a heartbeat on idle streams.
#include <memory>
#include <string_view>

#include "bridge/routes.h"

namespace quenlo::bridge {
namespace {

constexpr std::string_view kHeartbeat = ": ping\n\n";

bool write(httplib::DataSink& sink, std::string_view text) {
  return sink.write(text.data(), text.size());
}

}  // namespace

void serve_event_stream(EventHub& events, std::chrono::milliseconds heartbeat_interval,
                        const std::atomic<bool>& stopping, httplib::Response& response) {
  // Subscribing before the response starts means no event emitted after the request arrived
  // is missed. Checking `stopping` after subscribing closes the gap with a concurrent stop:
  // either stop() sees this subscription and closes it, or this sees the flag.
  auto subscription = events.subscribe();
  if (stopping) subscription->close();

  response.set_header("Cache-Control", "no-store");
  // The whole stream is written in one call of the provider: returning between events would
  // let the server, once stopping, cut the response short of its final chunk.
  response.set_chunked_content_provider(
      "text/event-stream", [subscription, heartbeat_interval](size_t, httplib::DataSink& sink) {
        while (auto frames = subscription->take(heartbeat_interval)) {
          // A failed write means the page has gone; returning false ends the response.
          if (frames->empty() && !write(sink, kHeartbeat)) return false;
          for (const auto& frame : *frames) {
            if (!write(sink, frame)) return false;
          }
        }
        sink.done();
        return true;
      });
}

}  // namespace quenlo::bridge
