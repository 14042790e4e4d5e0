// What the API routes share: their JSON answers and the reading of a request's media type.
#include "bridge/routes.h"
#include "common/json_text.h"

namespace quenlo::bridge {

void answer_json(httplib::Response& response, int status, const nlohmann::ordered_json& body) {
  response.status = status;
  response.set_header("Cache-Control", "no-store");
  response.set_content(json_text::write(body), "application/json");
}

std::string_view media_type(const httplib::Request& request) {
  const auto found = request.headers.find("Content-Type");
  if (found == request.headers.end()) return {};
  std::string_view type = found->second;
  type = type.substr(0, type.find(';'));
  while (type.ends_with(' ')) type.remove_suffix(1);
  return type;
}

}  // namespace quenlo::bridge
