// The request handlers of the bridge's routes, one per kind of request; the server
// (http_bridge.cpp) has already checked the caller before any of them runs.
#pragma once

#include <atomic>
#include <chrono>

#include <httplib.h>

#include "bridge/dispatcher.h"
#include "bridge/event_hub.h"
#include "bridge/page_assets.h"

namespace quenlo::bridge {

// POST /api/call.
void serve_call(const Dispatcher& dispatcher, const httplib::Request& request,
                httplib::Response& response);

// GET /api/events. The stream ends when its subscription is closed, or at once when the
// server is already stopping.
void serve_event_stream(EventHub& events, std::chrono::milliseconds heartbeat_interval,
                        const std::atomic<bool>& stopping, httplib::Response& response);

// GET /local-file/<encoded path>.
void serve_local_file(const httplib::Request& request, httplib::Response& response);

// GET of any other path: the page's own files.
void serve_page_file(const PageAssets& page, const httplib::Request& request,
                     httplib::Response& response);

}  // namespace quenlo::bridge
