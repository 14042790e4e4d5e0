// The first answer after a model load, with the real engine and its tiny chat model: the time
// from sending the message to its first token, when the message has to wait for the engine to
// process the whole system prompt (baseline) and when the program warmed the engine's prompt
// cache with it as soon as the model was ready (warmed). Each case loads the model afresh for
// every message, so the engine's cache starts empty.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "chat/service.h"
#include "store/store.h"
#include "support/processes.h"
#include "support/real_engine.h"
#include "support/temp_dir.h"

namespace {

using namespace quenlo;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kModel = "TinyChat-A-F32";

// Notes when the first token or reasoning of an answer arrives.
class FirstTokenSink : public chat::EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json& payload) override {
    const std::string type = payload.value("type", "");
    if (type != "token" && type != "thinking") return;
    std::lock_guard lock(mutex_);
    if (!first_) first_ = Clock::now();
  }
  void reset() {
    std::lock_guard lock(mutex_);
    first_.reset();
  }
  std::optional<Clock::time_point> first() {
    std::lock_guard lock(mutex_);
    return first_;
  }

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> first_;
};

struct Setup {
  quenlo::testing::TempDir dir;
  std::unique_ptr<quenlo::testing::TestProcess> engine;
  std::shared_ptr<llm::Client> client;
  std::unique_ptr<store::Database> db;
  std::unique_ptr<chat::Service> service;
  std::shared_ptr<FirstTokenSink> sink = std::make_shared<FirstTokenSink>();
  secrets::Key key = std::string(32, 'k');
  std::string missing = quenlo::testing::real_engine_missing();

  Setup() {
    if (!missing.empty()) return;
    std::filesystem::create_directories(dir.path() / "models");
    std::filesystem::create_symlink(quenlo::testing::tiny_models_folder() / "TinyChat-A-F32.gguf",
                                    dir.path() / "models" / "TinyChat-A-F32.gguf");
    const int port = quenlo::testing::free_loopback_port();
    engine = std::make_unique<quenlo::testing::TestProcess>(
        std::vector<std::string>{quenlo::testing::real_engine_path().string(), "--models-dir", (dir.path() / "models").string(),
                                 "--host", "127.0.0.1", "--port", std::to_string(port), "--models-max", "1", "-c", "4096"},
        dir.path() / "engine.log");
    client = std::make_shared<llm::Client>("http://127.0.0.1:" + std::to_string(port), "");
    auto ctx = Context::background().with_timeout(std::chrono::seconds(30));
    while (!client->HealthCheck(ctx) && !ctx.done()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    db = std::move(*store::Init(dir.path() / "quenlo.db", key));
    service = std::make_unique<chat::Service>(chat::ServiceDeps{
        .client = client, .db = db.get(), .config = config::DefaultConfig(), .encKey = key, .appDir = dir.path()});
    service->SetEventSink(sink);
  }

  // Loads the model again, so nothing of an earlier prompt is cached.
  Status reloadModel() {
    auto ctx = Context::background().with_timeout(std::chrono::seconds(120));
    (void)client->UnloadModel(ctx, std::string(kModel));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (auto loaded = client->LoadModel(ctx, std::string(kModel)); !loaded) return loaded;
    return client->WaitForModelLoaded(ctx, std::string(kModel), std::chrono::seconds(100));
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void firstToken(benchmark::State& state, bool warm) {
  auto& s = setup();
  if (!s.missing.empty()) {
    state.SkipWithError(s.missing.c_str());
    return;
  }
  for (auto _ : state) {
    if (auto reloaded = s.reloadModel(); !reloaded) {
      state.SkipWithError(reloaded.error().message().c_str());
      return;
    }
    if (warm) {
      // As after every load in the program: detection, which starts the warm-up.
      if (auto detected = s.service->DetectModelArchitectureForModel(std::string(kModel)); !detected) {
        state.SkipWithError(detected.error().message().c_str());
        return;
      }
      s.service->WaitForBackgroundWork();
    } else {
      s.service->SetDetectedModelName(std::string(kModel));
    }
    s.sink->reset();
    auto sent_at = Clock::now();
    auto sent = s.service->SendMessage(Context::background(), {.Content = "Hello, who are you?", .SearchMode = "off"});
    auto first = s.sink->first();
    if (!sent || !first) {
      state.SkipWithError(sent ? "the answer had no token" : sent.error().message().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(*first - sent_at).count());
    s.service->WaitForBackgroundWork();
  }
}

BENCHMARK_CAPTURE(firstToken, cold, false)->Name("first_token_after_load/baseline")->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(firstToken, warm, true)->Name("first_token_after_load/warmed")->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
