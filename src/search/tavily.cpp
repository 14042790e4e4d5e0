/*
 * Turns a query and its options into one JSON POST to "/search" and the reply into a
 * SearchResponse. Search only fills in fixed options and hands over to SearchWithOpts, which
 * checks the key, sends the body built by requestBody and passes the reply to decodeResponse.
 */
#include "search/tavily.h"

#include "common/json_text.h"
#include "search/api_request.h"
#include "search/json_reply.h"

namespace quenlo::search {
namespace {

// A count of zero or less becomes the default: 0 or -3 asks for 10 hits, 5 asks for 5.
std::string requestBody(std::string_view query, const SearchOpts& opts) {
  // Members in sorted order, as the service's own clients write them.
  nlohmann::ordered_json body{
      {"include_answer", opts.IncludeAnswer},
      {"include_raw_content", opts.IncludeRawContent},
      {"max_results", opts.MaxResults > 0 ? opts.MaxResults : kTavilyDefaultMaxResults},
      {"query", query},
      {"search_depth", "basic"},
  };
  return json_text::write(body);
}

Result<SearchResponse> decodeResponse(std::string_view body) {
  ReplyReader reader;
  auto root = reader.parse(body);
  if (!root) return fail(root.error());
  SearchResponse response{.Answer = reader.text(*root, "answer"), .Engine = "tavily"};
  for (const nlohmann::json* item : reader.objects(*root, "results")) {
    response.Results.push_back({.Title = reader.text(*item, "title"),
                                .URL = reader.text(*item, "url"),
                                .Snippet = reader.text(*item, "content"),
                                .Score = reader.number(*item, "score")});
  }
  // The field reads above return plain values, so an error the reader holds surfaces only here;
  // the hits collected so far are then dropped, not returned with gaps.
  if (reader.error()) return fail(*reader.error());
  return response;
}

}  // namespace

Result<SearchResponse> TavilyProvider::Search(const Context& ctx, std::string_view query) const {
  return SearchWithOpts(ctx, query, {.MaxResults = 5, .IncludeAnswer = false, .IncludeRawContent = false});
}

Result<SearchResponse> TavilyProvider::SearchWithOpts(const Context& ctx, std::string_view query,
                                                      const SearchOpts& opts) const {
  // Tested before the body is built, so a missing key costs no request.
  if (key_.empty()) return fail("tavily api key is empty");
  auto reply = postToAPI(ctx, endpoint_,
                         {.provider = "tavily", .path = "/search",
                          .body = requestBody(query, opts), .key = key_});
  if (!reply) return fail(reply.error());
  auto response = decodeResponse(*reply);
  if (!response) return wrap(response.error(), "tavily unmarshal response");
  return response;
}

}  // namespace quenlo::search
