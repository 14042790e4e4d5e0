// The one request shape of the keyed search APIs: a JSON body POSTed with the user's key as a
// bearer token.
#pragma once

#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "search/endpoint.h"

namespace quenlo::search {

struct APIRequest {
  std::string_view provider;  // error prefix, e.g. "tavily"
  std::string_view path;      // appended to the endpoint's base address
  std::string body;           // JSON text
  std::string_view key;
};

// The body of a 200 answer. Errors: "<provider> request failed: …", "<provider> read
// response: …", "<provider> api returned status %d: <body>" (the key, should the service
// echo it, is masked in that body text, since errors end up in the log).
Result<std::string> postToAPI(const Context& ctx, const Endpoint& endpoint, const APIRequest& request);

}  // namespace quenlo::search
