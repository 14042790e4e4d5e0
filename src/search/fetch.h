// The one HTTP exchange every provider makes: send, read at most 10 MiB of body (the rest is
// dropped), and name the failure the way the provider's errors are worded.
#pragma once

#include <string_view>

#include "common/context.h"
#include "common/http_client.h"

namespace quenlo::search {

// Headers of a desktop browser, sent by the page scrapers on every request.
http::Headers browserHeaders();

// Errors, for provider "bing": "bing request failed: …" when no answer arrived,
// "bing read response: …" when the answer broke off while its body was being read.
Result<http::Response> fetch(const Context& ctx, http::Request request, std::string_view provider);

}  // namespace quenlo::search
