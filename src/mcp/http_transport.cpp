/*
 * Sends each message as its own HTTP POST and passes the messages in the answer to the handlers
 * given to open(), which must therefore run before the first send(). An event stream is delivered
 * piece by piece while the request runs; a plain JSON body is collected and delivered once the
 * status is known. A failure that ends the connection goes through failed(), after which send()
 * refuses further messages. close() ends the session on the server if one was assigned.
 */
#include "mcp/http_transport.h"

#include <fmt/format.h>

#include "common/http_client.h"
#include "mcp/mcp_servers.h"
#include "mcp/rpc_messages.h"
#include "mcp/sse_reader.h"

namespace quenlo::mcp {
namespace {

constexpr std::chrono::seconds kDeleteTimeout{3};

// A substring search, so a value with parameters such as "text/event-stream; charset=utf-8" also
// matches.
bool isEventStream(const http::Response& head) {
  return head.header("Content-Type").find("text/event-stream") != std::string::npos;
}

}  // namespace

// One POST's answer as it arrives: a JSON body collected up to the limit, or events.
struct HttpTransport::Exchange {
  explicit Exchange(size_t limit) : events(limit), limit(limit) {}
  SseReader events;
  size_t limit;
  bool streamed = false;
  std::string body;
  std::optional<Error> failure;
};

HttpTransport::HttpTransport(HttpEndpoint endpoint, size_t maxMessageBytes)
    : endpoint_(std::move(endpoint)), maxMessageBytes_(maxMessageBytes) {}

HttpTransport::~HttpTransport() { close(); }

// Contacts no server: it only checks the context and the URL scheme, so an unreachable server
// first shows up in send().
Status HttpTransport::open(const Context& ctx, Handlers handlers) {
  if (auto err = ctx.err()) return std::unexpected(*err);
  if (!endpoint_.url.starts_with("http://") && !endpoint_.url.starts_with("https://")) {
    return std::unexpected(Error(fmt::format("{} is not an http:// or https:// address", endpoint_.url), &kServerFailed));
  }
  handlers_ = std::move(handlers);
  return {};
}

void HttpTransport::setProtocolVersion(const std::string& version) {
  MutexLock lock(mu_);
  protocolVersion_ = version;
}

// Builds a fresh copy under the lock, so the request itself can run without it. Each of the two
// session headers is left out while its value is still empty.
std::vector<std::pair<std::string, std::string>> HttpTransport::requestHeaders() {
  std::vector<std::pair<std::string, std::string>> headers(endpoint_.headers.begin(), endpoint_.headers.end());
  MutexLock lock(mu_);
  if (!sessionId_.empty()) headers.emplace_back("Mcp-Session-Id", sessionId_);
  if (!protocolVersion_.empty()) headers.emplace_back("MCP-Protocol-Version", protocolVersion_);
  return headers;
}

Status HttpTransport::send(const Context& ctx, const nlohmann::json& message) {
  {
    MutexLock lock(mu_);
    if (closed_ || broken_) return std::unexpected(Error("the connection has ended", &kServerFailed));
  }
  http::Request request{.method = "POST", .url = endpoint_.url, .headers = requestHeaders()};
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "application/json, text/event-stream");
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
  // throw out of send().
  request.body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.body_limit = maxMessageBytes_;

  Exchange exchange(maxMessageBytes_);
  http::StreamHandler handler{
      .on_head =
          [&](const http::Response& head) {
            // Stored as soon as the head arrives, so a request made while this answer is still
            // streaming already carries the id.
            if (auto id = head.header("Mcp-Session-Id"); !id.empty()) {
              MutexLock lock(mu_);
              sessionId_ = id;
            }
            exchange.streamed = isEventStream(head);
            return true;
          },
      .on_data =
          [&](std::string_view piece) {
            if (exchange.streamed) {
              auto fed = exchange.events.feed(piece, [&](const std::string& data) {
                // One piece can complete several events; after the first that fails to deliver,
                // the rest are skipped and the first reason is kept.
                if (!exchange.failure) {
                  if (auto delivered = deliver(data); !delivered) exchange.failure = delivered.error();
                }
              });
              if (!fed) exchange.failure = fed.error();
            } else if (exchange.body.size() + piece.size() > exchange.limit) {
              exchange.failure = Error(fmt::format("the server sent a message longer than {} bytes", exchange.limit),
                                       &kProtocolError);
            } else {
              exchange.body.append(piece);
            }
            // False stops the transfer once a failure is recorded.
            return !exchange.failure;
          }};
  auto response = http::stream(ctx, request, handler);
  // Looked at before the response, so the recorded reason wins over whatever the stopped transfer
  // returned.
  if (exchange.failure) return failed(*exchange.failure);
  if (!response) {
    // Neither a cancelled context nor a transport error marks the connection broken, so a later
    // send() may still succeed.
    if (ctx.done()) return std::unexpected(*ctx.err());
    return std::unexpected(Error(response.error().message(), &kServerFailed));
  }
  if (response->status == 404 && request.headers.size() > endpoint_.headers.size()) {
    return failed(Error("the server ended the session (HTTP 404)", &kServerFailed));
  }
  if (response->status >= 400) {
    return std::unexpected(Error(fmt::format("HTTP {}: {}", response->status, Excerpt(exchange.body)), &kServerFailed));
  }
  // Events were delivered on arrival; an empty body, as for a notification, counts as success.
  if (!exchange.streamed && !exchange.body.empty()) {
    if (auto delivered = deliver(exchange.body); !delivered) return failed(delivered.error());
  }
  return {};
}

Status HttpTransport::deliver(const std::string& text) {
  auto messages = ParseMessages(text);
  if (!messages) return std::unexpected(messages.error().wrap("the server's answer"));
  for (auto& message : *messages) handlers_.onMessage(std::move(message));
  return {};
}

// Marks the connection broken and hands the reason back as the caller's error. Of several sends
// failing at once, only the first reports onClosed, and none does after close(). The handler runs
// outside the lock, so it may call close(), which takes the same mutex.
Status HttpTransport::failed(const Error& reason) {
  bool report = false;
  {
    MutexLock lock(mu_);
    report = !broken_ && !closed_;
    broken_ = true;
  }
  if (report && handlers_.onClosed) handlers_.onClosed(reason);
  return std::unexpected(reason);
}

// Only the first call acts, so the destructor may follow an explicit close(). closed_ is set
// before the DELETE, which turns away new sends meanwhile.
void HttpTransport::close() {
  std::string sessionId;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    sessionId = sessionId_;
  }
  if (sessionId.empty()) return;
  http::Request request{.method = "DELETE", .url = endpoint_.url, .headers = requestHeaders()};
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDeleteTimeout);
  // A server that cannot be reached any more has ended the session all the same.
  (void)http::send(Context::background(), request);
}

}  // namespace quenlo::mcp
