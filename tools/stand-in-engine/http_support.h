// Helpers shared by the route handlers: JSON answers and errors, reading the model a request
// names (the router refuses a request without one), and the engine-wide stop flag.
#pragma once

#include "api_error.h"
#include "model_router.h"

#include <httplib.h>

#include <expected>
#include <memory>
#include <string>

namespace stand_in {

bool engine_stopping();
void request_engine_stop();

void send_json(httplib::Response& response, int status, const Json& body);
void send_error(httplib::Response& response, const ApiError& error);

std::expected<Json, ApiError> parse_json_body(const httplib::Request& request);

// A POST's model is its body's "model" (the router ignores "?model=" there); any other request
// names it with "?model=". Empty when the request names none.
std::string requested_model(const httplib::Request& request, const Json& body);

// The model named by the request, loaded on demand when autoload is on (the router's setting, or
// the query's "autoload=true|false").
std::expected<std::unique_ptr<ModelLease>, ApiError> acquire_model(ModelRouter& router,
                                                                   const httplib::Request& request,
                                                                   const Json& body);

}  // namespace stand_in
