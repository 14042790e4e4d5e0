/*
 * Sends chat requests to the engine, either for one JSON answer (Chat) or for a stream of events
 * (StreamChat). Chat goes through send, while StreamChat builds its own request for http::stream.
 * Streamed bytes pass through an SSELineReader to a lambda that decodes each payload and calls
 * on_chunk; errors met there are kept in locals and sorted out once the transport returns. The
 * current model's name is shared between threads under a reader-writer lock.
 */
#include "llm/client.h"

#include <optional>

#include "common/json_text.h"
#include "llm/sse_lines.h"

namespace quenlo::llm {
namespace {

// The request paths begin with '/', so a slash left here would be doubled.
std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The engine's error event inside a stream: {"error": {"code", "message", "type"}}, or a bare
// text. Nothing for an ordinary chunk.
std::optional<Error> streamed_error(const nlohmann::ordered_json& event) {
  if (!event.is_object()) return std::nullopt;
  auto error = event.find("error");
  if (error == event.end() || error->is_null()) return std::nullopt;
  std::string message;
  if (error->is_string()) {
    message = error->get<std::string>();
  } else if (error->is_object() && error->contains("message") && (*error)["message"].is_string()) {
    message = (*error)["message"].get<std::string>();
  } else {
    // An error of another shape, such as an object without a message text, is told as its raw
    // JSON.
    message = json_text::write(*error);
  }
  // An empty text falls back on the kind's name, so the error never comes out blank.
  if (message.empty()) message = std::string(kStreamEndedWithError.name);
  return Error(std::move(message), &kStreamEndedWithError);
}

}  // namespace

std::string EncodeBody(const nlohmann::ordered_json& value) { return json_text::write(value); }

Client::Client(std::string base_url, std::string api_key, ClientTimeouts timeouts)
    : base_url_(trim_trailing_slashes(std::move(base_url))),
      api_key_(std::move(api_key)),
      timeouts_(timeouts) {}

void Client::SetCurrentModel(std::string name) {
  std::unique_lock lock(model_mutex_);
  current_model_ = std::move(name);
}

// Returns a copy, since a reference would be read after the lock is released.
std::string Client::GetCurrentModel() const {
  std::shared_lock lock(model_mutex_);
  return current_model_;
}

void Client::SetAuthHeader(http::Headers& headers) const {
  if (!api_key_.empty()) headers.emplace_back("Authorization", "Bearer " + api_key_);
}

// Brings its own '?', so it can only be added to a path that has no query yet; without a model the
// path stays as it is.
std::string Client::current_model_query() const {
  std::string model = GetCurrentModel();
  return model.empty() ? "" : "?model=" + http::url_encode(model);
}

// Adds what the calls share: the address, the default timeout when the call gives none above 0,
// the certificate file and the token. The status is not judged here: a 500 comes back as a
// response, and the caller must check it.
Result<http::Response> Client::send(const Context& ctx, Call call) const {
  http::Request request{.method = std::move(call.method),
                        .url = base_url_ + call.path,
                        .timeout = call.timeout.count() > 0 ? call.timeout : timeouts_.request,
                        .ca_file = ca_file_};
  if (call.body) {
    request.body = std::move(*call.body);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  SetAuthHeader(request.headers);
  return http::send(ctx, request);
}

Status Client::StreamChat(const Context& ctx, ChatCompletionRequest& request,
                          const ChunkCallback& on_chunk) const {
  // The caller's request is changed in place and keeps these settings after the call.
  request.stream = true;
  request.stream_options = StreamOptions{.include_usage = true};
  // Scales set by the caller win. Those filled in here stay in the request, so using it again does
  // not ask for them anew.
  if (request.lora.empty()) request.lora = GetLoraScales();

  http::Request http_request{.method = "POST",
                             .url = base_url_ + "/v1/chat/completions",
                             .headers = {{"Content-Type", "application/json"}},
                             .body = EncodeBody(request),
                             .timeout = timeouts_.stream,
                             .ca_file = ca_file_};
  SetAuthHeader(http_request.headers);

  // 0 means no response head has arrived, which later tells a failed send from a stream that broke
  // off.
  long status = 0;
  LimitedBody error_body(kEngineBodyLimit);
  std::optional<Error> callback_error;
  std::optional<Error> engine_error;
  // False ends the reading: at "[DONE]", at an engine error or when on_chunk fails. A payload that
  // is no JSON or does not fit SSEChunk is passed over and the stream goes on.
  SSELineReader lines([&](std::string_view payload) {
    if (payload == "[DONE]") return false;
    auto event = nlohmann::ordered_json::parse(payload, nullptr, false);
    if (event.is_discarded()) return true;  // an undecodable chunk is skipped
    if ((engine_error = streamed_error(event))) return false;
    SSEChunk chunk;
    try {
      event.get_to(chunk);
    } catch (const nlohmann::json::exception&) {
      return true;
    }
    if (!on_chunk) return true;
    if (auto handled = on_chunk(chunk); !handled) {
      callback_error = handled.error();
      return false;
    }
    return true;
  });

  auto sent = http::stream(ctx, http_request,
                           {.on_head = [&](const http::Response& head) {
                              status = head.status;
                              return true;
                            },
                            .on_data = [&](std::string_view piece) {
                              // A refusal's body is plain text rather than events, so it is
                              // gathered, up to the limit, for the error message instead of being
                              // fed to the line reader.
                              if (status != 200) return error_body.append(piece);
                              return lines.feed(piece);
                            }});
  if (engine_error) return fail(*engine_error);  // the engine's own text, not a transport error
  if (!sent) {
    return wrap(sent.error(), status == 0 ? "failed to send request" : "error reading SSE stream");
  }
  if (status != 200) return failf("unexpected status code {}: {}", status, error_body.text());
  if (callback_error) return wrap(*callback_error, "onToken callback error");
  if (lines.error()) return wrap(*lines.error(), "error reading SSE stream");
  // Finishing may still hand a last payload to the lambda, so both kept errors are looked at again
  // afterwards.
  lines.finish();
  if (callback_error) return wrap(*callback_error, "onToken callback error");
  if (engine_error) return fail(*engine_error);
  return {};
}

// Like StreamChat it alters the caller's request: streaming is switched off even if it was set,
// and empty LoRA scales are filled in.
Result<ChatCompletionResponse> Client::Chat(const Context& ctx, ChatCompletionRequest& request) const {
  request.stream = false;
  if (request.lora.empty()) request.lora = GetLoraScales();
  auto response = send(ctx, {.method = "POST", .path = "/v1/chat/completions", .body = EncodeBody(request)});
  if (!response) return wrap(response.error(), "failed to send request");
  if (response->status != 200) {
    return failf("unexpected status code {}: {}", response->status, response->body);
  }
  // Both parse and get throw, so one handler covers malformed JSON and members of the wrong type.
  try {
    return nlohmann::ordered_json::parse(response->body).get<ChatCompletionResponse>();
  } catch (const nlohmann::json::exception& e) {
    return failf("failed to unmarshal response: {}", e.what());
  }
}

}  // namespace quenlo::llm
