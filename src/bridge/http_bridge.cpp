#include "bridge/http_bridge.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "bridge/local_files.h"
#include "bridge/routes.h"
#include "common/log.h"

namespace quenlo::bridge {
namespace {

using HandlerResponse = httplib::Server::HandlerResponse;

HandlerResponse refuse(httplib::Response& response, int status, const char* reason) {
  response.status = status;
  // The request's body may still be unread: never reuse this connection.
  response.set_header("Connection", "close");
  response.set_content(reason, "text/plain; charset=utf-8");
  return HandlerResponse::Handled;
}

// A body longer than its route takes is refused by its stated length, before it is read.
// (A body sent in chunks is bounded while it is read.)
bool body_too_long(const httplib::Request& request, std::size_t limit) {
  if (!request.has_header("Content-Length")) return false;
  const std::string length = request.get_header_value("Content-Length");
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), value);
  return error == std::errc::result_out_of_range || (error == std::errc() && value > limit);
}

// Runs before any route. Logs only the path: the query can hold the secret.
HandlerResponse admit(const AccessGuard& guard, const HttpBridgeOptions& options, const httplib::Request& request,
                      httplib::Response& response) {
  if (request.get_header_value_count("Host") != 1 ||
      !guard.host_allowed(request.get_header_value("Host"))) {
    log::warn("[bridge] request refused: foreign host", {{"path", request.path}});
    return refuse(response, 403, "forbidden: unknown host");
  }
  if (request.has_header("Origin") && !guard.origin_allowed(request.get_header_value("Origin"))) {
    log::warn("[bridge] request refused: foreign origin", {{"path", request.path}});
    return refuse(response, 403, "forbidden: foreign origin");
  }
  if (request.path == "/" && request.has_param("token")) {
    if (!guard.token_matches(request.get_param_value("token"))) {
      log::warn("[bridge] request refused: wrong token");
      return refuse(response, 403, "forbidden: wrong token");
    }
    // Trade the token for the session cookie and drop it from the address bar.
    response.set_header("Set-Cookie", guard.session_cookie());
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_redirect("/", 303);
    return HandlerResponse::Handled;
  }
  if (!guard.session_cookie_present(request.get_header_value("Cookie"))) {
    return refuse(response, 401, "unauthorized");
  }
  const bool upload = request.path == "/api/upload" && options.uploads != nullptr;
  const auto limit = upload ? static_cast<std::size_t>(options.uploads->maxBytes()) : options.max_body_bytes;
  if (body_too_long(request, limit)) {
    log::warn("[bridge] request refused: body too long", {{"path", request.path}});
    response.set_header("Connection", "close");
    answer_json(response, 413, {{"error", upload ? upload_limit_text(options.uploads->maxBytes())
                                                 : fmt::format("request body over {} bytes", limit)}});
    return HandlerResponse::Handled;
  }
  return HandlerResponse::Unhandled;
}

// httplib's queue of connections, served by the bridge's own workers.
class PooledTaskQueue : public httplib::TaskQueue {
 public:
  explicit PooledTaskQueue(WorkerLimits limits) : pool_(limits) {}
  void enqueue(std::function<void()> connection) override { pool_.enqueue(std::move(connection)); }
  void shutdown() override { pool_.shutdown(); }

 private:
  WorkerPool pool_;
};

}  // namespace

HttpBridge::HttpBridge(const Dispatcher& dispatcher, EventHub& events, HttpBridgeOptions options)
    : dispatcher_(dispatcher),
      events_(events),
      options_(std::move(options)),
      server_(std::make_unique<httplib::Server>()) {
  install_routes();
}

HttpBridge::~HttpBridge() { stop(); }

void HttpBridge::install_routes() {
  auto& server = *server_;
  server.new_task_queue = [limits = WorkerLimits{.threads = options_.worker_threads,
                                                 .busy = options_.busy_workers,
                                                 .patience = options_.worker_patience}] {
    return new PooledTaskQueue(limits);
  };
  // The largest body any route takes; each route's own limit is checked before routing.
  const auto upload_limit = options_.uploads ? static_cast<std::size_t>(options_.uploads->maxBytes()) : 0;
  server.set_payload_max_length(std::max(options_.max_body_bytes, upload_limit));
  // Idle keep-alive connections hold up stop() until they time out.
  server.set_keep_alive_timeout(1);
  server.set_default_headers({{"X-Content-Type-Options", "nosniff"}});
  server.set_socket_options([this](socket_t socket) {
    httplib::default_socket_options(socket);
    listening_socket_ = socket;
  });
  server.set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        return admit(guard_, options_, request, response);
      });
  server.set_exception_handler(
      [](const httplib::Request& request, httplib::Response& response, std::exception_ptr) {
        log::error("[bridge] request handler failed", {{"path", request.path}});
        response.status = 500;
      });

  // The body is read here against the call limit: one sent in chunks has no length the check
  // before routing could refuse, and would otherwise be read up to the upload limit.
  server.Post("/api/call", [this](const httplib::Request& request, httplib::Response& response,
                                  const httplib::ContentReader& read_body) {
    httplib::Request call = request;
    bool tooLong = false;
    read_body([&](const char* data, size_t length) {
      tooLong = call.body.size() + length > options_.max_body_bytes;
      if (!tooLong) call.body.append(data, length);
      return !tooLong;
    });
    if (tooLong) {
      log::warn("[bridge] request refused: body too long", {{"path", request.path}});
      response.set_header("Connection", "close");
      answer_json(response, 413, {{"error", fmt::format("request body over {} bytes", options_.max_body_bytes)}});
      return;
    }
    serve_call(dispatcher_, call, response);
    if (options_.after_request) options_.after_request();
  });
  if (options_.uploads != nullptr) {
    server.Post("/api/upload", [this](const httplib::Request& request, httplib::Response& response,
                                      const httplib::ContentReader& read_body) {
      serve_upload(*options_.uploads, request, response, read_body);
      if (options_.after_request) options_.after_request();
    });
  }
  server.Get("/api/events", [this](const httplib::Request&, httplib::Response& response) {
    serve_event_stream(events_, options_.heartbeat_interval, stopping_, response);
  });
  server.Get(std::string(kLocalFilePrefix) + ".*", [this](const httplib::Request& request, httplib::Response& response) {
    serve_local_file(options_.local_files, request, response);
  });
  server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    serve_page_file(options_.page, request, response);
  });
}

Result<int> HttpBridge::start(int preferredPort) {
  if (started_.exchange(true)) return fail("start page bridge: already started");
  auto secret = generate_secret();
  if (!secret) return wrap(secret.error(), "start page bridge");
  port_ = preferredPort > 0 && server_->bind_to_port("127.0.0.1", preferredPort)
              ? preferredPort
              : server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return fail("start page bridge: cannot bind a port on 127.0.0.1");
  // The prebuilt server listens with a backlog of 5: connections a page opens at once beyond that
  // are dropped and retried by TCP a second or more later. Listening again raises the backlog.
  if (::listen(listening_socket_, SOMAXCONN) != 0) {
    log::warn("[bridge] cannot raise the listen backlog", {{"error", std::strerror(errno)}});
  }
  guard_ = AccessGuard(std::move(*secret), port_);

  thread_ = std::thread([this] {
    if (!server_->listen_after_bind()) log::error("[bridge] server ended with an error");
    listen_ended_ = true;
  });
  // This version of the server has no "ready" signal; is_running() turns true once it accepts.
  while (!server_->is_running() && !listen_ended_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server_->is_running()) {
    thread_.join();
    return fail("start page bridge: server did not start");
  }
  log::info("[bridge] page server listening", {{"port", port_}});
  return port_;
}

void HttpBridge::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  events_.close_all();
  server_->stop();
  thread_.join();
  log::info("[bridge] page server stopped");
}

std::string HttpBridge::url() const {
  return fmt::format("http://127.0.0.1:{}/?token={}", port_, guard_.secret());
}

}  // namespace quenlo::bridge
