/*
 * Sends one JSON POST to a keyed search service and returns the raw body of a 200 answer; for
 * another status, the body passes through maskKey before it joins the error text.
 */
#include "search/api_request.h"

#include <fmt/format.h>

#include "search/fetch.h"

namespace quenlo::search {
namespace {

std::string maskKey(std::string text, std::string_view key) {
  constexpr std::string_view kMask = "[api key]";
  // An empty key would match at every position, and the loop below would insert masks without end.
  if (key.empty()) return text;
  // The search resumes behind the inserted mask, so a key that occurs in the mask's own text, such
  // as "api", is not replaced again.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + kMask.size())) {
    text.replace(at, key.size(), kMask);
  }
  return text;
}

}  // namespace

Result<std::string> postToAPI(const Context& ctx, const Endpoint& endpoint, const APIRequest& request) {
  http::Request post{.method = "POST",
                     .url = fmt::format("{}{}", endpoint.BaseURL, request.path),
                     .headers = {{"Content-Type", "application/json"},
                                 {"Authorization", fmt::format("Bearer {}", request.key)}},
                     .body = request.body,
                     .timeout = endpoint.Timeout};
  auto response = fetch(ctx, std::move(post), request.provider);
  if (!response) return fail(response.error());
  if (response->status != 200) {
    return failf("{} api returned status {}: {}", request.provider, response->status,
                 maskKey(std::move(response->body), request.key));
  }
  return std::move(response->body);
}

}  // namespace quenlo::search
