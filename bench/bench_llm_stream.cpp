// Streaming a long answer: StreamChat decoding every chunk against a plain libcurl read of the
// same bytes from the same loopback server. The ratio is what parsing costs on top of the
// transfer; the time per chunk is reported as a counter.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "llm/client.h"
#include "support/local_server.h"

namespace {

constexpr int kChunks = 20000;

// Builds the body as server-sent events, each a "data:" line closed by a blank line, with "[DONE]"
// as the end mark. Every event before it holds one choice with a short piece of text.
std::string long_answer() {
  std::string body;
  for (int i = 0; i < kChunks; ++i) {
    body += R"(data: {"choices":[{"finish_reason":null,"index":0,"delta":{"content":" token)" + std::to_string(i) +
            R"("}}],"created":1797335112,"id":"chatcmpl-x","model":"m","object":"chat.completion.chunk"})" "\n\n";
  }
  return body + "data: [DONE]\n\n";
}

// Started on first use and deliberately never deleted, so it serves both benchmarks until the
// process ends. The body is static too: it is built once, and the handler can use it without a
// capture.
quenlo::testing::LocalServer& server() {
  static quenlo::testing::LocalServer* instance = [] {
    auto* s = new quenlo::testing::LocalServer();
    static const std::string body = long_answer();
    s->on_post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "text/event-stream");
    });
    s->start();
    return s;
  }();
  return *instance;
}

// libcurl takes any result other than the full byte count as a write error and aborts the
// transfer.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

void plain_curl_read(benchmark::State& state) {
  const std::string url = server().url("/v1/chat/completions");
  for (auto _ : state) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Setting a body turns the request into a POST, the only method the server has a handler for.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
  }
}
BENCHMARK(plain_curl_read)->Name("stream_20000_chunks/baseline")->Unit(benchmark::kMillisecond)->UseRealTime();

void stream_chat(benchmark::State& state) {
  quenlo::llm::Client client(server().url(), "");
  size_t chunks = 0;
  for (auto _ : state) {
    quenlo::llm::ChatCompletionRequest request{.model = "m"};
    auto done = client.StreamChat(quenlo::Context::background(), request, [&](const quenlo::llm::SSEChunk& chunk) {
      // Counts choices, so the end mark adds nothing and each pass contributes 20,000.
      chunks += chunk.choices.size();
      return quenlo::Status{};
    });
    if (!done) state.SkipWithError(done.error().message().c_str());
  }
  // Rate and invert together give elapsed time divided by chunks: 20,000 chunks in 0.1 seconds
  // show as 5 microseconds.
  state.counters["time_per_chunk"] =
      benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(stream_chat)->Name("stream_20000_chunks/StreamChat")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
