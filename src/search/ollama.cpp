/*
 * Sends the query as a JSON body through postToAPI and turns the "results" list of the reply into
 * hits. Search stops at the first step that fails: an empty key before anything is sent, then the
 * exchange, then the decoding.
 */
#include "search/ollama.h"

#include "common/json_text.h"
#include "search/api_request.h"
#include "search/json_reply.h"

namespace quenlo::search {
namespace {

Result<std::vector<SearchResult>> decodeResults(std::string_view body) {
  ReplyReader reader;
  auto root = reader.parse(body);
  if (!root) return fail(root.error());
  std::vector<SearchResult> hits;
  // The items point into `root`, which therefore has to live through the loop.
  for (const nlohmann::json* item : reader.objects(*root, "results")) {
    hits.push_back({.Title = reader.text(*item, "title"),
                    .URL = reader.text(*item, "url"),
                    .Snippet = reader.text(*item, "content")});
  }
  // Checked after the loop, since a field of the wrong type only reads as empty there; one such
  // field discards the whole list.
  if (reader.error()) return fail(*reader.error());
  return hits;
}

}  // namespace

Result<SearchResponse> OllamaProvider::Search(const Context& ctx, std::string_view query) const {
  if (key_.empty()) return fail("ollama api key is empty");
  nlohmann::ordered_json body{{"query", query}};
  auto reply = postToAPI(ctx, endpoint_,
                         {.provider = "ollama", .path = "/api/web_search",
                          .body = json_text::write(body), .key = key_});
  if (!reply) return fail(reply.error());
  auto hits = decodeResults(*reply);
  if (!hits) return wrap(hits.error(), "ollama unmarshal response");
  return SearchResponse{.Results = std::move(*hits), .Engine = "ollama"};
}

}  // namespace quenlo::search
