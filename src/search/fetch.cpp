#include "search/fetch.h"

#include <fmt/format.h>

#include "common/limited_body.h"

namespace quenlo::search {

http::Headers browserHeaders() {
  return {
      {"User-Agent",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/130.0.0.0 Safari/537.36"},
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
      {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
  };
}

Result<http::Response> fetch(const Context& ctx, http::Request request, std::string_view provider) {
  LimitedBody body(kSearchBodyLimit);
  bool answered = false;
  // Streaming, rather than a plain send, tells a failure before the answer from one while its
  // body arrives; a full body stops the transfer, which is not an error.
  http::StreamHandler handler{
      .on_head =
          [&](const http::Response&) {
            answered = true;
            return true;
          },
      .on_data = [&](std::string_view piece) { return body.append(piece); },
  };
  auto head = http::stream(ctx, request, handler);
  if (!head) {
    return wrap(head.error(),
                fmt::format("{} {}", provider, answered ? "read response" : "request failed"));
  }
  head->body = std::move(body.text());
  return head;
}

}  // namespace quenlo::search
