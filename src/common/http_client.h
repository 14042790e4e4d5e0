// Outbound HTTP over libcurl: the engine, the web search services. Every request takes a
// Context; cancelling it aborts the transfer at once (the transfer runs on a multi handle that
// the cancellation wakes), and the context's deadline bounds the request like its own timeout.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/limited_body.h"

namespace quenlo::http {

// A transfer that ran past its own time limit (as opposed to the context's).
inline constexpr ErrorKind kTimeout{"request timed out"};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Overall limit for the whole exchange, body included; zero means none.
  std::chrono::milliseconds timeout{0};
  // A transfer that moves no byte for this long ends with kTimeout; zero means never.
  std::chrono::seconds stall_timeout{0};
  // Bodies longer than this are cut (see ReadBodyLimited).
  size_t body_limit = kEngineBodyLimit;
  // A PEM certificate to trust for HTTPS besides the system's; certificates are always verified.
  std::string ca_file;
  // Off: a redirect comes back as it is, for callers that decide what the next host is sent.
  bool follow_redirects = true;
};

struct Response {
  long status = 0;
  Headers headers;
  std::string body;

  // First header of that name, compared without case; empty when absent.
  std::string header(std::string_view name) const;
};

// For streamed bodies: `on_head` sees the status and headers before any body piece and may
// stop the transfer by returning false; `on_data` gets each piece as it arrives, and likewise.
struct StreamHandler {
  std::function<bool(const Response& head)> on_head;
  std::function<bool(std::string_view piece)> on_data;
};

// Sends one request and reads the whole (limited) body.
Result<Response> send(const Context& ctx, const Request& request);

// Sends one request and hands the body over piece by piece. Returns the head once the
// transfer ended or a handler stopped it.
Result<Response> stream(const Context& ctx, const Request& request, const StreamHandler& handler);

// Percent-encodes everything but the unreserved characters of RFC 3986.
std::string url_encode(std::string_view text);

}  // namespace quenlo::http
