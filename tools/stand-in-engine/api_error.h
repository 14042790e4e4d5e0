// Error answers in the real engine's body shapes. Most errors read
// {"error":{"code":…,"message":…,"type":…}}; the access-key and unknown-route errors put the code
// last, exactly as llama-server does.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace stand_in {

using Json = nlohmann::ordered_json;

struct ApiError {
  int status = 500;
  Json body;
};

inline ApiError api_error(int status, const std::string& message, const std::string& type) {
  return {status, Json{{"error", Json{{"code", status}, {"message", message}, {"type", type}}}}};
}

inline ApiError invalid_request(const std::string& message) {
  return api_error(400, message, "invalid_request_error");
}

inline ApiError server_error(const std::string& message) { return api_error(500, message, "server_error"); }

inline ApiError not_supported(const std::string& message) {
  return api_error(501, message, "not_supported_error");
}

inline ApiError not_found() {
  return {404, Json{{"error", Json{{"message", "File Not Found"}, {"type", "not_found_error"}, {"code", 404}}}}};
}

inline ApiError invalid_api_key() {
  return {401,
          Json{{"error", Json{{"message", "Invalid API Key"}, {"type", "authentication_error"}, {"code", 401}}}}};
}

inline ApiError missing_model_name() { return invalid_request("model name is missing from the request"); }

}  // namespace stand_in
