#include "engine_test_support.h"

#include <thread>

namespace quenlo::testing {
namespace {

// Without an HTTP answer the status stays 0. A body that is not JSON gives a discarded value
// instead of an exception, and its bytes remain readable in text.
HttpAnswer to_answer(const httplib::Result& result) {
  HttpAnswer answer;
  if (!result) return answer;
  answer.status = result->status;
  answer.text = result->body;
  answer.body = Json::parse(result->body, nullptr, false);
  return answer;
}

// Handles only lines that end in a newline, so an event cut off by a broken connection is left out
// of chunks but stays in text. The [DONE] payload sets done and, not being valid JSON, adds no
// chunk.
void collect_events(EventStream& stream) {
  size_t start = 0;
  for (size_t end = stream.text.find('\n'); end != std::string::npos; end = stream.text.find('\n', start)) {
    const std::string line = stream.text.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with("data: ")) continue;
    const std::string payload = line.substr(6);
    if (payload == "[DONE]") stream.done = true;
    Json chunk = Json::parse(payload, nullptr, false);
    if (!chunk.is_discarded() && chunk.is_object()) stream.chunks.push_back(std::move(chunk));
  }
}

std::string joined_delta(const std::vector<Json>& chunks, const std::string& key) {
  std::string text;
  for (const auto& chunk : chunks) {
    // Looking up a missing key in a const Json is not allowed, so contains() has to come first;
    // chunks with an empty choices array are skipped as well.
    if (!chunk.contains("choices") || chunk["choices"].empty()) continue;
    const Json& delta = chunk["choices"][0]["delta"];
    if (delta.contains(key) && delta[key].is_string()) text += delta[key].get<std::string>();
  }
  return text;
}

}  // namespace

HttpAnswer get_json(const StandInProcess& engine, const std::string& path, const httplib::Headers& headers) {
  return to_answer(engine.client().Get(path, headers));
}

HttpAnswer post_json(const StandInProcess& engine, const std::string& path, const Json& body,
                     const httplib::Headers& headers) {
  return to_answer(engine.client().Post(path, headers, body.dump(), "application/json"));
}

EventStream parse_event_stream(std::string text) {
  EventStream stream;
  stream.text = std::move(text);
  collect_events(stream);
  return stream;
}

std::string EventStream::content() const { return joined_delta(chunks, "content"); }

std::string EventStream::reasoning() const { return joined_delta(chunks, "reasoning_content"); }

EventStream stream_chat(const StandInProcess& engine, Json body, std::chrono::seconds read_timeout) {
  body["stream"] = true;
  EventStream stream;
  httplib::Request request;
  request.method = "POST";
  request.path = "/v1/chat/completions";
  request.body = body.dump();
  request.set_header("Content-Type", "application/json");
  request.content_receiver = [&](const char* data, size_t length, uint64_t, uint64_t) {
    stream.reads.emplace_back(data, length);
    stream.text.append(data, length);
    return true;
  };
  auto client = engine.client();
  // Limits the silence between reads, not the length of the whole stream, so a slow stream that
  // keeps sending is not cut off.
  client.set_read_timeout(read_timeout);
  auto result = client.send(request);
  // After a failure the bytes received so far are kept, and their events are still collected
  // below.
  stream.failed = !result;
  if (result) stream.status = result->status;
  collect_events(stream);
  return stream;
}

Json model_entry(const StandInProcess& engine, const std::string& model) {
  const HttpAnswer list = get_json(engine, "/v1/models");
  for (const auto& entry : list.body["data"]) {
    if (entry["id"] == model) return entry;
  }
  return Json();
}

// Gives up after 500 polls with 20 ms between them, about 10 seconds plus the time of the
// requests. A model missing from the list counts as the status "absent", which callers can also
// wait for.
std::string wait_for_status(const StandInProcess& engine, const std::string& model, const std::string& status) {
  std::string seen;
  for (int poll = 0; poll < 500 && seen != status; ++poll) {
    const Json entry = model_entry(engine, model);
    seen = entry.is_null() ? "absent" : entry["status"]["value"].get<std::string>();
    if (seen != status) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return seen;
}

std::unique_ptr<StandInProcess> start_engine(StandInOptions options) {
  auto engine = StandInProcess::start(std::move(options));
  // Records a failure without ending the test, so callers must check the returned pointer before
  // using it.
  if (!engine) ADD_FAILURE() << engine.error();
  return engine ? std::move(*engine) : nullptr;
}

StandInOptions two_model_options() {
  StandInOptions options;
  options.models = {{"Chat-Q4_K_M.gguf", {.chat_template = std::string(kToolChatTemplate)}},
                    {"Thinker-F16.gguf", {.chat_template = std::string(kThinkingChatTemplate)}}};
  options.preset =
      "[*]\nctx-size = 2048\n\n"
      "[chat]\nmodel = {models_dir}/Chat-Q4_K_M.gguf\nalias = default\njinja = 1\n\n"
      "[thinker]\nmodel = {models_dir}/Thinker-F16.gguf\njinja = 1\n";
  options.env["STAND_IN_LOAD_SECONDS"] = "0.05";
  options.env["STAND_IN_PIECE_MS"] = "1";
  return options;
}

Json user_message(const std::string& model, const std::string& text) {
  return Json{{"model", model}, {"messages", Json::array({Json{{"role", "user"}, {"content", text}}})}};
}

}  // namespace quenlo::testing
