// POST /api/call: one method call of the page, body {"method": ..., "args": [...]}. Answers
// 200 {"result": ...}, or a 4xx/5xx status with {"error": text}: 400 for a malformed call,
// 404 for an unknown method, 415 for a body that is not JSON, 500 when the method failed.
#include <string_view>

#include "bridge/routes.h"

namespace quenlo::bridge {
namespace {

void refuse(httplib::Response& response, int status, std::string_view reason) {
  answer_json(response, status, {{"error", reason}});
}

// A failed call's status: the page's mistake (4xx) or the method's failure (500).
int failure_status(const Error& error) {
  if (error.is(kUnknownMethod)) return 404;
  if (error.is(kInvalidArguments)) return 400;
  return 500;
}

}  // namespace

void serve_call(const Dispatcher& dispatcher, const httplib::Request& request,
                httplib::Response& response) {
  // Requiring JSON also keeps out plain HTML form posts, which browsers send cross-site.
  if (media_type(request) != "application/json") {
    return refuse(response, 415, "call: Content-Type must be application/json");
  }
  const auto body = nlohmann::ordered_json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return refuse(response, 400, "call: body must be a JSON object");
  }
  auto method = body.find("method");
  if (method == body.end() || !method->is_string()) {
    return refuse(response, 400, "call: \"method\" must be a string");
  }
  auto args = body.find("args");
  if (args != body.end() && !args->is_array()) {
    return refuse(response, 400, "call: \"args\" must be an array");
  }

  auto result = dispatcher.call(method->get_ref<const std::string&>(),
                                args == body.end() ? nlohmann::ordered_json::array() : *args);
  if (!result) return refuse(response, failure_status(result.error()), result.error().message());
  answer_json(response, 200, {{"result", std::move(*result)}});
}

}  // namespace quenlo::bridge
