// The request handlers of the bridge's routes, one per kind of request; the server
// (http_bridge.cpp) has already checked the caller before any of them runs.
#pragma once

#include <atomic>
#include <chrono>

#include <httplib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/dispatcher.h"
#include "bridge/event_hub.h"
#include "bridge/local_files.h"
#include "bridge/page_assets.h"

namespace quenlo::bridge {

class UploadSpool;

// An answer of the API: a JSON body, never cached.
void answer_json(httplib::Response& response, int status, const nlohmann::ordered_json& body);
// The request's media type without parameters ("application/json; charset=utf-8" → "application/json").
std::string_view media_type(const httplib::Request& request);

// POST /api/call.
void serve_call(const Dispatcher& dispatcher, const httplib::Request& request,
                httplib::Response& response);

// The refusal of a body past `max_bytes`, in the words the page shows.
std::string upload_limit_text(int64_t max_bytes);
// The refusal of an upload for which the spool has no room left: "待处理的上传已满（共 N MB），…".
std::string spool_full_text(int64_t total_bytes);

// POST /api/upload: the body, read as it arrives, into a new upload of the spool.
void serve_upload(UploadSpool& spool, const httplib::Request& request, httplib::Response& response,
                  const httplib::ContentReader& read_body);

// GET /api/events. The stream ends when its subscription is closed, or at once when the
// server is already stopping.
void serve_event_stream(EventHub& events, std::chrono::milliseconds heartbeat_interval,
                        const std::atomic<bool>& stopping, httplib::Response& response);

// GET /local-file/<encoded path>.
void serve_local_file(const LocalFileFilter& allowed, const httplib::Request& request, httplib::Response& response);

// GET of any other path: the page's own files.
void serve_page_file(const PageAssets& page, const httplib::Request& request,
                     httplib::Response& response);

}  // namespace quenlo::bridge
