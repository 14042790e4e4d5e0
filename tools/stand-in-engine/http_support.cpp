/*
 * Gives route handlers their common steps: the body becomes JSON or an error, the model name comes
 * from that JSON or the query, and the router turns the name into a lease. Failures travel as
 * ApiError values, which send_error writes out as the answer. The stop flag is shared by the whole
 * process and nothing here clears it.
 */
#include "http_support.h"

#include <atomic>

namespace stand_in {
namespace {

std::atomic<bool> stopping{false};

}  // namespace

bool engine_stopping() { return stopping.load(); }

void request_engine_stop() { stopping = true; }

void send_json(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  // With the replace handler, invalid UTF-8 goes out as U+FFFD; the default handler would throw
  // here.
  response.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json; charset=utf-8");
}

void send_error(httplib::Response& response, const ApiError& error) { send_json(response, error.status, error.body); }

std::expected<Json, ApiError> parse_json_body(const httplib::Request& request) {
  if (request.body.empty()) return Json::object();
  try {
    return Json::parse(request.body);
  } catch (const nlohmann::json::parse_error& error) {
    return std::unexpected(server_error(error.what()));
  }
}

std::string requested_model(const httplib::Request& request, const Json& body) {
  if (request.method != "POST") return request.get_param_value("model");
  if (body.is_object() && body.contains("model") && body["model"].is_string()) {
    return body["model"].get<std::string>();
  }
  return "";
}

std::expected<std::unique_ptr<ModelLease>, ApiError> acquire_model(ModelRouter& router,
                                                                   const httplib::Request& request,
                                                                   const Json& body) {
  const std::string name = requested_model(request, body);
  if (name.empty()) return std::unexpected(missing_model_name());
  bool autoload = router.options().models_autoload;
  // Only the exact text "true" turns it on; "autoload=1" or an empty value turns it off.
  if (request.has_param("autoload")) autoload = request.get_param_value("autoload") == "true";
  return router.acquire(name, autoload);
}

}  // namespace stand_in
