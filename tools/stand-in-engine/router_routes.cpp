// /health, the model list, load, unload, delete and /props.
#include "engine_log.h"
#include "http_support.h"
#include "model_list_json.h"
#include "routes.h"

namespace stand_in {
namespace {

// Never-ready wins over the delay. The delay counts from context.started: with 2.5, checks fail
// for the first two and a half seconds, and with the default 0 they pass at once.
bool health_ready(const RouteContext& context) {
  const ProcessFaults& faults = context.router.process_faults();
  if (faults.health_never_ready) return false;
  const auto ready_at = context.started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(faults.health_ready_after_seconds));
  return std::chrono::steady_clock::now() >= ready_at;
}

// Tells of the process only; no model has to be loaded for an ok.
void answer_health(const RouteContext& context, httplib::Response& response) {
  if (health_ready(context)) {
    send_json(response, 200, Json{{"status", "ok"}});
  } else {
    send_error(response, api_error(503, "Loading model", "unavailable_error"));
  }
}

// Only "reload=1" re-reads the presets; "/models?reload" with no value lists without reloading.
void answer_model_list(RouteContext& context, const httplib::Request& request, httplib::Response& response) {
  const std::string reload = request.get_param_value("reload");
  if (reload == "1" || reload == "true") {
    // A failed reload is answered with its error instead of the list, so the client doesn't take
    // the old list for the new one. The router still has its former models.
    if (auto reloaded = context.router.reload(); !reloaded) {
      log_line("srv   load_models: reload failed: {}", reloaded.error());
      send_error(response, server_error(reloaded.error()));
      return;
    }
  }
  send_json(response, 200, model_list_json(context.router.list(), context.router.options()));
}

// A load or unload that names no model is answered as one naming an unknown model.
void answer_load(RouteContext& context, const httplib::Request& request, httplib::Response& response) {
  // A body that doesn't parse is answered before the router is touched.
  auto body = parse_json_body(request);
  if (!body) return send_error(response, body.error());
  switch (context.router.load(requested_model(request, *body))) {
    // Success means that the load has begun, not that the model is ready. The client has to watch
    // the model list, where a failure shows up as well.
    case LoadOutcome::started: return send_json(response, 200, Json{{"success", true}});
    case LoadOutcome::already_running: return send_error(response, invalid_request("model is already running"));
    case LoadOutcome::not_found: return send_error(response, not_found());
  }
}

void answer_unload(RouteContext& context, const httplib::Request& request, httplib::Response& response) {
  auto body = parse_json_body(request);
  if (!body) return send_error(response, body.error());
  switch (context.router.unload(requested_model(request, *body))) {
    // The instance is already stopped when this is sent, unlike a load, which goes on after its
    // answer.
    case UnloadOutcome::unloaded: return send_json(response, 200, Json{{"success", true}});
    case UnloadOutcome::not_running: return send_error(response, invalid_request("model is not running"));
    case UnloadOutcome::not_found: return send_error(response, invalid_request("model is not found"));
  }
}

// The router removes only models it downloaded itself; preset and folder models stay.
void answer_delete(RouteContext& context, const httplib::Request& request, httplib::Response& response) {
  // The body is not parsed here; an empty object stands in for it.
  const std::string name = requested_model(request, Json::object());
  if (name.empty()) return send_error(response, invalid_request("model must be a non-empty string"));
  // Unknown names get their own message. Both paths end in an error, and the model list stays as
  // it was.
  if (!context.router.snapshot(name)) return send_error(response, server_error("model name=" + name + " is not found"));
  send_error(response, server_error("model name=" + name + " is not removable (not from cache)"));
}

void answer_props(RouteContext& context, const httplib::Request& request, httplib::Response& response) {
  // Without a model parameter the answer describes the router itself and no model is acquired.
  if (!request.has_param("model")) {
    return send_json(response, 200, router_props_json(context.router.options()));
  }
  // The lease lasts until the function returns, so the model counts as busy while its properties
  // are written out. Being a request like others, it also restarts the model's idle time.
  auto lease = acquire_model(context.router, request, Json::object());
  if (!lease) return send_error(response, lease.error());
  send_json(response, 200, model_props_json((*lease)->model()));
}

}  // namespace

// The handlers keep a reference to context, which must therefore live as long as the server can
// call them. They may run on several threads at once, and rely on the router's own lock for the
// model state.
void register_router_routes(httplib::Server& server, RouteContext& context) {
  for (const char* route : {"/health", "/v1/health"}) {
    // context.path works out the address once, at registration. Both spellings share one handler,
    // so their answers can't drift apart.
    server.Get(context.path(route), [&](const httplib::Request&, httplib::Response& response) {
      answer_health(context, response);
    });
  }
  for (const char* route : {"/models", "/v1/models"}) {
    server.Get(context.path(route), [&](const httplib::Request& request, httplib::Response& response) {
      answer_model_list(context, request, response);
    });
  }
  server.Post(context.path("/models/load"), [&](const httplib::Request& request, httplib::Response& response) {
    answer_load(context, request, response);
  });
  server.Post(context.path("/models/unload"), [&](const httplib::Request& request, httplib::Response& response) {
    answer_unload(context, request, response);
  });
  server.Delete(context.path("/models"), [&](const httplib::Request& request, httplib::Response& response) {
    answer_delete(context, request, response);
  });
  server.Get(context.path("/props"), [&](const httplib::Request& request, httplib::Response& response) {
    answer_props(context, request, response);
  });
}

}  // namespace stand_in
