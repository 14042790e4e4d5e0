// The engine's smaller endpoints: embeddings, rerank, token counting, tokenising, templates,
// LoRA adapters, slots, health and the reasoning control.
#include "common/log.h"
#include "llm/json_read.h"
#include "llm/client.h"

namespace quenlo::llm {
namespace {

using Json = nlohmann::ordered_json;


// Decodes a 200 answer with `decode`; a body that does not decode gives "<context>: <why>".
template <typename Decode>
auto decode_body(const std::string& body, std::string_view context, Decode decode)
    -> Result<decltype(decode(std::declval<const Json&>()))> {
  try {
    // Parsing and decoding share one try, so malformed text, a key missing from at() and a value
    // of the wrong type in get() all come back as the same kind of error instead of an exception.
    return decode(Json::parse(body));
  } catch (const nlohmann::json::exception& e) {
    return failf("{}: {}", context, e.what());
  }
}

}  // namespace

void to_json(Json& j, const EmbeddingRequest& r) {
  j = Json::object();
  if (!r.model.empty()) j["model"] = r.model;
  j["input"] = r.input;
  if (!r.encoding_format.empty()) j["encoding_format"] = r.encoding_format;
}

// Appends to r.data without clearing it, so r has to start empty, as it does when
// get<EmbeddingResponse>() builds it. A usage that is not an object, or data that is not an array,
// is passed over and leaves those members as they were.
void from_json(const Json& j, EmbeddingResponse& r) {
  read_member(j, "object", r.object);
  read_member(j, "model", r.model);
  if (auto usage = j.find("usage"); usage != j.end() && usage->is_object()) {
    read_member(*usage, "prompt_tokens", r.usage.prompt_tokens);
    read_member(*usage, "total_tokens", r.usage.total_tokens);
  }
  if (auto data = j.find("data"); data != j.end() && data->is_array()) {
    for (const auto& item : *data) {
      Embedding e;
      read_member(item, "object", e.object);
      read_member(item, "embedding", e.embedding);
      read_member(item, "index", e.index);
      r.data.push_back(std::move(e));
    }
  }
}

// The text is nested as {"document": {"text": ...}}, the same shape Rerank reads from the engine.
void to_json(Json& j, const RerankResult& r) {
  j = Json{{"index", r.index}, {"relevance_score", r.relevance_score}, {"document", Json{{"text", r.document}}}};
}

void to_json(Json& j, const LoraAdapter& a) { j = Json{{"id", a.id}, {"path", a.path}, {"scale", a.scale}}; }

void from_json(const Json& j, LoraAdapter& a) {
  read_member(j, "id", a.id);
  read_member(j, "path", a.path);
  read_member(j, "scale", a.scale);
}

// Writes the record's own names, not the engine's: task and n_prompt here stand for is_processing
// and n_prompt_tokens there, so ParseSlot would not recover them from this output.
void to_json(Json& j, const SlotInfo& s) {
  j = Json{{"id", s.id},         {"task", s.task},           {"n_prompt", s.n_prompt},
           {"n_predicted", s.n_predicted}, {"n_gpu_layers", s.n_gpu_layers}, {"model", s.model},
           {"n_cache_tokens", s.n_cache_tokens}, {"cache_shift", s.cache_shift}, {"n_ctx", s.n_ctx}};
}

// The model name comes from the caller, since it is not read from the slot's JSON. n_gpu_layers
// and cache_shift are not read either and keep 0 and false.
SlotInfo ParseSlot(const Json& j, const std::string& model) {
  SlotInfo slot;
  slot.model = model;
  read_member(j, "id", slot.id);
  read_member(j, "n_ctx", slot.n_ctx);
  bool processing = false;
  read_member(j, "is_processing", processing);
  slot.task = processing ? "processing" : "idle";
  read_member(j, "n_prompt_tokens", slot.n_prompt);
  read_member(j, "n_prompt_tokens_cache", slot.n_cache_tokens);
  // Only the first element counts: {"is_processing": true, "next_token": [{"n_decoded": 42}]}
  // gives task "processing" and n_predicted 42. A missing or empty array leaves n_predicted at 0.
  if (auto next = j.find("next_token"); next != j.end() && next->is_array() && !next->empty()) {
    read_member(next->front(), "n_decoded", slot.n_predicted);
  }
  return slot;
}

// Sends the request with the model it names; unlike Rerank there is no fallback to the current
// model. A failed send, a status other than 200 and a body that does not decode each end in an
// error with its own prefix.
Result<EmbeddingResponse> Client::Embedding(const Context& ctx, const EmbeddingRequest& request) const {
  auto response = send(ctx, {.method = "POST", .path = "/v1/embeddings", .body = EncodeBody(request)});
  if (!response) return wrap(response.error(), "failed to send request");
  if (response->status != 200) {
    return failf("unexpected status code {}: {}", response->status, response->body);
  }
  auto decoded = decode_body(response->body, "failed to unmarshal response",
                             [](const Json& j) { return j.get<EmbeddingResponse>(); });
  if (!decoded) return decoded;
  // Vectors belong to inputs by index, whatever order they arrive in.
  std::stable_sort(decoded->data.begin(), decoded->data.end(),
                   [](const auto& a, const auto& b) { return a.index < b.index; });
  return decoded;
}

// Results keep the order of the engine's answer, and each index points back into `documents`, so
// callers must not assume that result i belongs to document i. An empty list is answered without a
// request.
Result<std::vector<RerankResult>> Client::Rerank(const Context& ctx, const std::string& query,
                                                 const std::vector<std::string>& documents, int64_t top_n,
                                                 const std::string& model) const {
  if (documents.empty()) return std::vector<RerankResult>{};
  // The router refuses proxied requests that name no model.
  std::string target = model.empty() ? GetCurrentModel() : model;
  Json body = Json::object();
  if (!target.empty()) body["model"] = target;
  body["query"] = query;
  body["documents"] = documents;
  // Zero means no limit is sent, which leaves the number of results to the engine.
  if (top_n != 0) body["top_n"] = top_n;
  auto response = send(ctx, {.method = "POST", .path = "/v1/rerank", .body = EncodeBody(body)});
  if (!response) return wrap(response.error(), "rerank request failed");
  if (response->status != 200) return failf("rerank returned status {}: {}", response->status, response->body);
  auto results = decode_body(response->body, "failed to unmarshal rerank response", [](const Json& j) {
    std::vector<RerankResult> out;
    // at() throws when results is missing, and decode_body turns that into an error; a document
    // that is absent or not an object only leaves the text empty.
    for (const auto& item : j.at("results")) {
      RerankResult r;
      read_member(item, "index", r.index);
      read_member(item, "relevance_score", r.relevance_score);
      if (auto doc = item.find("document"); doc != item.end() && doc->is_object()) read_member(*doc, "text", r.document);
      out.push_back(std::move(r));
    }
    return out;
  });
  if (results) log::info("[client] Rerank: success", {{"results", results->size()}});
  return results;
}

// Asks the engine to count the tokens of the messages for the current model. The answer must hold
// input_tokens; without it the call fails rather than reporting zero.
Result<int64_t> Client::CountTokens(const Context& ctx, const std::vector<ChatMessage>& messages) const {
  Json body{{"messages", messages}, {"model", GetCurrentModel()}};
  auto response = send(ctx, {.method = "POST", .path = "/v1/chat/completions/input_tokens", .body = EncodeBody(body)});
  if (!response) return wrap(response.error(), "count tokens request failed");
  if (response->status != 200) return failf("count tokens returned status {}: {}", response->status, response->body);
  return decode_body(response->body, "failed to parse count tokens response",
                     [](const Json& j) { return j.at("input_tokens").get<int64_t>(); });
}

// Returns token ids for the current model; if the answer lists objects instead of numbers, the
// whole call fails to decode.
Result<std::vector<int64_t>> Client::Tokenize(const Context& ctx, const std::string& text) const {
  Json body{{"content", text}, {"model", GetCurrentModel()}};
  auto response = send(ctx, {.method = "POST", .path = "/tokenize", .body = EncodeBody(body)});
  if (!response) return wrap(response.error(), "tokenize request failed");
  if (response->status != 200) return failf("tokenize returned status {}: {}", response->status, response->body);
  return decode_body(response->body, "failed to parse tokenize response",
                     [](const Json& j) { return j.at("tokens").get<std::vector<int64_t>>(); });
}

// Has the engine render the messages to one prompt string for the current model; a missing prompt
// is an error, not an empty string.
Result<std::string> Client::ApplyTemplate(const Context& ctx, const std::vector<ChatMessage>& messages) const {
  Json body{{"messages", messages}, {"model", GetCurrentModel()}};
  auto response = send(ctx, {.method = "POST", .path = "/apply-template", .body = EncodeBody(body)});
  if (!response) return wrap(response.error(), "apply template request failed");
  if (response->status != 200) return failf("apply template returned status {}: {}", response->status, response->body);
  return decode_body(response->body, "failed to parse apply template response",
                     [](const Json& j) { return j.at("prompt").get<std::string>(); });
}

// The answer has to be a JSON array, whose elements get() converts through the from_json for
// LoraAdapter above.
Result<std::vector<LoraAdapter>> Client::GetLoraAdapters(const Context& ctx) const {
  auto response = send(ctx, {.path = "/lora-adapters" + current_model_query()});
  if (!response) return wrap(response.error(), "get lora adapters request failed");
  if (response->status != 200) {
    return failf("get lora adapters returned status {}: {}", response->status, response->body);
  }
  return decode_body(response->body, "failed to parse lora adapters response",
                     [](const Json& j) { return j.get<std::vector<LoraAdapter>>(); });
}

// Sends nothing to the engine: it keeps the id and scale of each adapter in the client and drops
// the path. The new list replaces the old one whole, so an empty one clears it, and the returned
// status is always success.
Status Client::SetLoraAdapters(const Context&, const std::vector<LoraAdapter>& adapters) {
  std::vector<LoraScale> scales;
  for (const auto& adapter : adapters) scales.push_back({adapter.id, adapter.scale});
  SetLoraScales(std::move(scales));
  log::info("[client] SetLoraAdapters: lora adapters updated", {{"adapters", adapters.size()}});
  return {};
}

void Client::SetLoraScales(std::vector<LoraScale> scales) {
  std::unique_lock lock(model_mutex_);
  lora_scales_ = std::move(scales);
}

// Returns a copy taken under the shared lock, so the caller can go on using it after a later
// SetLoraScales.
std::vector<LoraScale> Client::GetLoraScales() const {
  std::shared_lock lock(model_mutex_);
  return lora_scales_;
}

// Every slot in the answer is labelled with the model read before the request, since ParseSlot
// takes the name from outside.
Result<std::vector<SlotInfo>> Client::GetSlots(const Context& ctx) const {
  std::string model = GetCurrentModel();
  auto response = send(ctx, {.path = "/slots" + current_model_query()});
  if (!response) return wrap(response.error(), "get slots request failed");
  if (response->status != 200) return failf("get slots returned status {}: {}", response->status, response->body);
  return decode_body(response->body, "failed to parse slots response", [&](const Json& j) {
    std::vector<SlotInfo> slots;
    for (const auto& item : j) slots.push_back(ParseSlot(item, model));
    return slots;
  });
}

Status Client::SaveSlot(const Context& ctx, int64_t slot, const std::string& file_name) const {
  return slot_action(ctx, slot, "save", file_name);
}

Status Client::RestoreSlot(const Context& ctx, int64_t slot, const std::string& file_name) const {
  return slot_action(ctx, slot, "restore", file_name);
}

// Shared by SaveSlot and RestoreSlot, which differ only in the action word. Without a current
// model it fails before sending.
Status Client::slot_action(const Context& ctx, int64_t slot, std::string_view action,
                           const std::string& file_name) const {
  const std::string model = GetCurrentModel();
  if (model.empty()) return fail("no model is loaded");
  Json body{{"filename", file_name}, {"model", model}};
  // The model id is encoded because a character such as & would otherwise end the parameter.
  auto response = send(ctx, {.method = "POST",
                             .path = fmt::format("/slots/{}?action={}&model={}", slot, action, http::url_encode(model)),
                             .body = EncodeBody(body)});
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) {
    // kSlotRefused marks an answer from the engine other than 200; a failed send is passed on
    // above without adding that mark, so the two can be told apart.
    return std::unexpected(Error(fmt::format("{}: {}", response->status, response->body), &kSlotRefused));
  }
  return {};
}

// Only the status counts; the body is neither read nor put in the error.
Status Client::HealthCheck(const Context& ctx) const {
  auto response = send(ctx, {.path = "/health"});
  if (!response) return wrap(response.error(), "health check failed");
  if (response->status != 200) return failf("health check returned status {}", response->status);
  return {};
}

Status Client::StopThinking(const Context& ctx, const std::string& completion_id) const {
  Json body{{"id", completion_id}, {"action", "reasoning_end"}, {"model", GetCurrentModel()}};
  auto response = send(ctx, {.method = "POST", .path = "/v1/chat/completions/control", .body = EncodeBody(body)});
  if (!response) return wrap(response.error(), "stop thinking request failed");
  if (response->status != 200) return failf("stop thinking returned status {}: {}", response->status, response->body);
  // The engine answers 200 with "success": false when the completion had nothing to end.
  auto applied = decode_body(response->body, "failed to parse stop thinking response",
                             [](const Json& j) { return j.value("success", true); });
  // A missing success key counts as true through value(), so only an explicit false is an error; a
  // 200 whose body does not decode also passes.
  if (applied && !*applied) return failf("stop thinking was not applied: {}", response->body);
  log::info("[client] StopThinking: reasoning_end sent successfully", {{"completion_id", completion_id}});
  return {};
}

}  // namespace quenlo::llm
