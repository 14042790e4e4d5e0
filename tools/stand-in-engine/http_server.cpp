/*
 * Runs the HTTP front of the engine on one server object until a stop signal arrives. Each request
 * passes the key check before routing, then reaches a handler from one of four route groups, which
 * share one context holding the router, the running completions and the start time. Empty 404
 * answers and escaped exceptions are turned into JSON errors on the way out. Guards and routes are
 * installed before the port is bound, and the signal thread starts only after binding succeeds.
 */
#include "http_server.h"

#include "engine_log.h"
#include "http_support.h"
#include "routes.h"

#include <httplib.h>

#include <csignal>
#include <thread>

namespace stand_in {
namespace {

constexpr size_t kWorkerThreads = 64;
// 256 × 2^20 = 268,435,456 bytes, the largest request body accepted.
constexpr size_t kMaxBodyBytes = 256u << 20;

// /health and the model list stay open to callers without the key, whatever the method.
bool is_public(const std::string& path, const std::string& prefix) {
  // The prefix is removed by length; std::min keeps substr from throwing when the path is shorter
  // than the prefix.
  const std::string route = path.substr(std::min(prefix.size(), path.size()));
  return route == "/health" || route == "/v1/health" || route == "/models" || route == "/v1/models";
}

bool has_valid_key(const httplib::Request& request, const std::vector<std::string>& keys) {
  std::string offered = request.get_header_value("x-api-key");
  const std::string authorization = request.get_header_value("Authorization");
  // A Bearer header wins over x-api-key when both are sent. "Bearer " is 7 characters, so "Bearer
  // abc" offers "abc".
  if (authorization.starts_with("Bearer ")) offered = authorization.substr(7);
  return std::ranges::find(keys, offered) != keys.end();
}

void install_guards(httplib::Server& server, const EngineOptions& options) {
  server.set_pre_routing_handler([&options](const httplib::Request& request, httplib::Response& response) {
    // An empty key list opens every route. OPTIONS passes because browsers send preflight requests
    // without credentials.
    if (options.api_keys.empty() || request.method == "OPTIONS" || is_public(request.path, options.api_prefix) ||
        has_valid_key(request, options.api_keys)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    send_error(response, invalid_api_key());
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
    // The empty-body test keeps a 404 that a handler has already explained from being overwritten.
    if (response.body.empty() && response.status == 404) send_error(response, not_found());
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& exception) {
      send_error(response, server_error(exception.what()));
    } catch (...) {
      send_error(response, server_error("unknown error"));
    }
  });
  server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
    if (request.path.ends_with("/health")) return;
    log_line("srv  log_server_r: request: {} {} {} {}", request.method, request.path, request.remote_addr,
             response.status);
  });
}

// SIGTERM and SIGINT stop the server from a thread of their own, like the engine's clean exit.
void watch_stop_signals(httplib::Server& server) {
  std::thread([&server] {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    int received = 0;
    // sigwait needs both signals blocked in every thread, which main does before any thread
    // starts; otherwise the default action could end the process here.
    sigwait(&signals, &received);
    log_line("srv    operator(): operator(): cleaning up before exit...");
    // The flag goes up before the server stops, so that stalled streams, which poll it, leave
    // their wait and free their workers.
    request_engine_stop();
    server.stop();
  }).detach();
}

}  // namespace

int serve_http(ModelRouter& router) {
  const EngineOptions& options = router.options();
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  server.set_payload_max_length(kMaxBodyBytes);
  server.set_default_headers({{"Server", "llama.cpp"}, {"Access-Control-Allow-Origin", ""}});
  install_guards(server, options);

  CompletionRegistry completions;
  RouteContext context{router, completions, std::chrono::steady_clock::now(), options.api_prefix};
  register_router_routes(server, context);
  register_chat_routes(server, context);
  register_aux_routes(server, context);
  register_slot_routes(server, context);

  // As the real engine binds (SO_REUSEADDR, no SO_REUSEPORT): a port another program listens on
  // cannot be shared, and the start fails.
  server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (!server.bind_to_port(options.host, options.port)) {
    log_line("main: couldn't bind HTTP server socket, hostname: {}, port: {}", options.host, options.port);
    return 1;
  }
  watch_stop_signals(server);
  log_line("main: server is listening on http://{}:{} - starting the main loop", options.host, options.port);
  // Blocks until the signal thread calls stop, so the locals above stay alive while requests are
  // served.
  server.listen_after_bind();
  return 0;
}

}  // namespace stand_in
