// /tokenize, /apply-template, embeddings, rerank, LoRA adapters and /metrics.
#include "chat_template.h"
#include "http_support.h"
#include "routes.h"
#include "text_features.h"
#include "tokenizer.h"

#include <fmt/core.h>

#include <algorithm>

namespace stand_in {
namespace {

using Handler = void (*)(RouteContext&, const Json&, ModelLease&, httplib::Response&);

// Every proxied endpoint first finds (and if allowed, loads) the model the request names.
void with_model(RouteContext& context, const httplib::Request& request, httplib::Response& response,
                Handler handler) {
  // Each step returns on its own error, so a handler runs only with a parsed body and a leased
  // model. `lease` is a local of this function and is therefore held until the handler has written
  // its response.
  auto body = parse_json_body(request);
  if (!body) return send_error(response, body.error());
  auto lease = acquire_model(context.router, request, *body);
  if (!lease) return send_error(response, lease.error());
  handler(context, *body, **lease, response);
}

void answer_tokenize(RouteContext&, const Json& body, ModelLease&, httplib::Response& response) {
  const bool with_pieces = body.value("with_pieces", false);
  Json tokens = Json::array();
  for (const auto& token : tokenize(body.value("content", ""))) {
    // Json(token.id) is spelled out because both branches of the conditional need one type;
    // without pieces, a token is a bare id rather than an object.
    tokens.push_back(with_pieces ? Json{{"id", token.id}, {"piece", token.piece}} : Json(token.id));
  }
  send_json(response, 200, Json{{"tokens", std::move(tokens)}});
}

void answer_apply_template(RouteContext&, const Json& body, ModelLease& lease, httplib::Response& response) {
  auto request = parse_chat_request(body);
  if (!request) return send_error(response, request.error());
  send_json(response, 200, Json{{"prompt", render_prompt(*request, lease.model().profile)}});
}

// Accepts one string or an array, and anything else gives an empty list. Entries that are not
// strings are skipped, so positions in the result count strings only: ["a", 5, "b"] yields "a" at
// 0 and "b" at 1.
std::vector<std::string> input_texts(const Json& input) {
  std::vector<std::string> texts;
  if (input.is_string()) texts.push_back(input.get<std::string>());
  if (input.is_array()) {
    for (const auto& item : input) {
      if (item.is_string()) texts.push_back(item.get<std::string>());
    }
  }
  return texts;
}

// A mean-pooled input must fit one micro-batch (-ub), as in the real engine.
void answer_embeddings(RouteContext&, const Json& body, ModelLease& lease, httplib::Response& response) {
  const ModelProfile& profile = lease.model().profile;
  if (!profile.embeddings) {
    return send_error(response, not_supported("This server does not support embeddings. Start it with `--embeddings`"));
  }
  Json data = Json::array();
  long long total_tokens = 0;
  // "content" is read only when "input" is absent. An "input" of null still counts as present and
  // gives no texts.
  const auto texts = input_texts(body.value("input", body.value("content", Json())));
  for (size_t index = 0; index < texts.size(); ++index) {
    const long long tokens = count_tokens(texts[index]);
    // A text of exactly n_ubatch tokens passes. One text over the limit fails the whole request,
    // and the embeddings already collected are dropped, so no partial list is sent.
    if (tokens > profile.n_ubatch) {
      return send_error(response, server_error(fmt::format(
                                      "input ({} tokens) is too large to process. increase the physical batch "
                                      "size (current batch size: {})",
                                      tokens, profile.n_ubatch)));
    }
    total_tokens += tokens;
    data.push_back(Json{{"embedding", embed_text(texts[index])}, {"index", index}, {"object", "embedding"}});
  }
  // Both usage numbers are equal because embedding a text generates no tokens.
  send_json(response, 200,
            Json{{"model", lease.model().definition.id},
                 {"object", "list"},
                 {"usage", Json{{"prompt_tokens", total_tokens}, {"total_tokens", total_tokens}}},
                 {"data", std::move(data)}});
}

void answer_rerank(RouteContext&, const Json& body, ModelLease& lease, httplib::Response& response) {
  if (!lease.model().profile.reranking) {
    return send_error(response, not_supported("This server does not support reranking. Start it with `--reranking`"));
  }
  const std::string query = body.value("query", "");
  const auto documents = input_texts(body.value("documents", Json()));
  const bool return_text = body.value("return_text", false);
  Json results = Json::array();
  long long tokens = 0;
  for (size_t index = 0; index < documents.size(); ++index) {
    // The query is counted again for each document, as each pair is scored separately: a query of
    // 5 tokens with three documents of 10 is reported as 45.
    tokens += count_tokens(query) + count_tokens(documents[index]);
    // The index is stored before sorting and is not renumbered, since it is how a client maps a
    // result back to its own document list.
    Json result = {{"index", index}, {"relevance_score", rerank_score(query, documents[index])}};
    if (return_text) result["document"] = Json{{"text", documents[index]}};
    results.push_back(std::move(result));
  }
  // Highest score first. The stable sort keeps documents with equal scores in request order, which
  // makes the answer repeatable.
  std::stable_sort(results.begin(), results.end(), [](const Json& a, const Json& b) {
    return a["relevance_score"].get<double>() > b["relevance_score"].get<double>();
  });
  // Applied after sorting so that the best results remain. Scores 0.2, 0.9 and 0.5 with top_n 2
  // leave indexes 1 and 2. A top_n of 0 empties the list, while a negative one or one beyond the
  // size keeps everything.
  const long long top_n = body.value("top_n", static_cast<long long>(results.size()));
  if (top_n >= 0 && top_n < static_cast<long long>(results.size())) results.erase(results.begin() + top_n, results.end());
  send_json(response, 200,
            Json{{"model", lease.model().definition.id},
                 {"object", "list"},
                 {"usage", Json{{"prompt_tokens", tokens}, {"total_tokens", tokens}}},
                 {"results", std::move(results)}});
}

void answer_lora_list(RouteContext& context, const Json&, ModelLease& lease, httplib::Response& response) {
  Json adapters = Json::array();
  // One scale taken from the router's options serves every adapter, and an adapter's id is simply
  // its position in the model's list.
  const double scale = context.router.options().lora_init_without_apply ? 0.0 : 1.0;
  const auto& loras = lease.model().loras;
  for (size_t id = 0; id < loras.size(); ++id) {
    adapters.push_back(Json{{"id", id}, {"path", loras[id]}, {"scale", scale}});
  }
  send_json(response, 200, adapters);
}

// The router finds the model in a POST body's "model"; the adapter list is a bare JSON array, so
// the router cannot place it and refuses it (scales go with each chat request's "lora" instead).
void answer_lora_update(const httplib::Request& request, httplib::Response& response) {
  // Both outcomes below are errors, so this endpoint never changes a scale. Malformed JSON is
  // reported first; then an object naming a model is told to send an array, and any other body, a
  // correct array included, gets the missing-name error.
  auto body = parse_json_body(request);
  if (!body) return send_error(response, body.error());
  send_error(response, body->is_object() && body->contains("model")
                           ? invalid_request("request body must be an array of adapters")
                           : missing_model_name());
}

}  // namespace

void register_aux_routes(httplib::Server& server, RouteContext& context) {
  // Registers a POST route that goes through with_model. The stored lambda outlives this call, so
  // it copies `handler`, a parameter that is gone once route() returns, but refers to `context`,
  // which must live as long as the server handles requests.
  auto route = [&](const char* path, Handler handler) {
    server.Post(context.path(path), [&context, handler](const httplib::Request& request, httplib::Response& response) {
      with_model(context, request, response, handler);
    });
  };
  route("/tokenize", answer_tokenize);
  route("/apply-template", answer_apply_template);
  // The aliases share one handler, so a change to it reaches all paths of the endpoint.
  for (const char* path : {"/v1/embeddings", "/embeddings"}) route(path, answer_embeddings);
  for (const char* path : {"/v1/rerank", "/rerank", "/v1/reranking", "/reranking"}) route(path, answer_rerank);
  // `[&]` is enough here because the lambda uses only `context`, a reference to the caller's
  // object and not a local of this function.
  server.Get(context.path("/lora-adapters"), [&](const httplib::Request& request, httplib::Response& response) {
    with_model(context, request, response, answer_lora_list);
  });
  // Bypasses with_model on purpose: the request is refused from its body alone, so no model is
  // looked up or loaded for it.
  server.Post(context.path("/lora-adapters"), [](const httplib::Request& request, httplib::Response& response) {
    answer_lora_update(request, response);
  });
  server.Get(context.path("/metrics"), [&](const httplib::Request& request, httplib::Response& response) {
    // Handler is a plain function pointer, and only a lambda without captures converts to one; the
    // context therefore comes in as `ctx`. Since with_model runs first, a request whose model
    // cannot be acquired gets that error even when metrics are off.
    with_model(context, request, response, [](RouteContext& ctx, const Json&, ModelLease&, httplib::Response& res) {
      if (ctx.router.options().metrics) return res.set_content("llamacpp:requests_processing 0\n", "text/plain; version=0.0.4");
      send_error(res, not_supported("This server does not support metrics endpoint. Start it with `--metrics`"));
    });
  });
}

}  // namespace stand_in
