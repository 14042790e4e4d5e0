// Route groups of the engine's HTTP API; http_server.cpp wires them into one server.
#pragma once

#include "completion_registry.h"
#include "model_router.h"

#include <httplib.h>

#include <chrono>
#include <string>

namespace stand_in {

struct RouteContext {
  ModelRouter& router;
  CompletionRegistry& completions;
  std::chrono::steady_clock::time_point started;
  std::string prefix;  // --api-prefix

  std::string path(const std::string& route) const { return prefix + route; }
};

void register_router_routes(httplib::Server& server, RouteContext& context);
void register_chat_routes(httplib::Server& server, RouteContext& context);
void register_aux_routes(httplib::Server& server, RouteContext& context);
void register_slot_routes(httplib::Server& server, RouteContext& context);

}  // namespace stand_in
