// An App started as the program starts it: a temporary application folder with the stand-in
// engine as runtime/llama-server, small GGUF models and a config.json on a free port, and every
// wait shrunk. Page methods are called by name through the bridge's method table; events are
// recorded so that a test can wait for them. The stand-in's fault knobs reach the engine through
// this process's environment, which the engine inherits. Every engine start is recorded, and
// once the App is gone none of those engines may still run.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "bridge/dispatcher.h"
#include "common/json_text.h"
#include "engine_fixture.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace quenlo::app::testing {

using Json = nlohmann::ordered_json;
using EventCheck = std::function<bool(const std::vector<Json>&)>;

// How long a test waits for an event before it gives up; far above what any scenario needs.
inline constexpr auto kEventDeadline = std::chrono::seconds(20);

// Events as the page receives them, each kept with its name.
class EventLog : public chat::EventSink {
 public:
  void emit(std::string_view name, const Json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), payload});
    }
    changed_.notify_all();
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

  // The payloads of the events called `name`, from position `from` of the whole log on.
  std::vector<Json> named(std::string_view name, size_t from = 0) const {
    std::lock_guard lock(mutex_);
    return namedLocked(name, from);
  }

  // Waits until `done` holds for those payloads; gives them either way.
  std::vector<Json> waitFor(std::string_view name, const EventCheck& done, size_t from = 0) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kEventDeadline, [&] { return done(namedLocked(name, from)); });
    return namedLocked(name, from);
  }

 private:
  std::vector<Json> namedLocked(std::string_view name, size_t from) const {
    std::vector<Json> found;
    for (size_t i = from; i < events_.size(); ++i) {
      if (events_[i].name == name) found.push_back(events_[i].payload);
    }
    return found;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

// A check that holds once any payload matches.
inline EventCheck anyEvent(std::function<bool(const Json&)> match) {
  return [match = std::move(match)](const std::vector<Json>& events) { return std::ranges::any_of(events, match); };
}

// A status saying `model` is loaded and usable.
inline auto readyFor(std::string model) {
  return [model = std::move(model)](const Json& status) {
    return status.value("model_ready", false) && status.value("current_model", "") == model;
  };
}

inline auto errorStarting(std::string prefix) {
  return [prefix = std::move(prefix)](const Json& status) { return status.value("error", "").starts_with(prefix); };
}

// An engine output line (a "server:log" event) containing `text`.
inline auto engineLine(std::string text) {
  return [text = std::move(text)](const Json& line) { return line.get<std::string>().find(text) != std::string::npos; };
}

// Waits until `done` holds, looking again every few milliseconds; gives its last answer.
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kEventDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Environment variables for the engines a test starts; the previous values come back afterwards.
class ScopedEnvironment {
 public:
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    const char* previous = std::getenv(name.c_str());
    saved_.emplace_back(name, previous ? std::optional<std::string>(previous) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class StartedAppTest : public ::testing::Test {
 protected:
  StartedAppTest() {
    std::filesystem::create_directories(dir / "runtime");
    std::filesystem::create_symlink(STAND_IN_ENGINE_PATH, dir / "runtime" / "llama-server");
    quenlo::testing::write_file(dir / "faults.ini", "");
    environment.set("STAND_IN_FAULTS", (dir / "faults.ini").string());
    environment.set("STAND_IN_RECORD", (dir / "launches.jsonl").string());
    environment.set("STAND_IN_LOAD_SECONDS", "0.05");
    engineTiming.readyTimeout = std::chrono::seconds(10);
    engineTiming.defaultLoadWait = engineTiming.backgroundLoadWait = engineTiming.restartLoadWait =
        std::chrono::seconds(10);
    engineTiming.monitorInterval = std::chrono::milliseconds(50);
    engineTiming.mmprojRetryPause = std::chrono::milliseconds(10);
    engineTiming.loadPolls = {.poll_timeout = std::chrono::seconds(2),
                              .not_ready_pause = std::chrono::milliseconds(10),
                              .ready_pause = std::chrono::milliseconds(10)};
  }

  void TearDown() override {
    stop();
    const auto launches = quenlo::testing::read_launch_records(dir / "launches.jsonl");
    for (const auto& launch : launches) EXPECT_FALSE(quenlo::testing::process_runs(launch["pid"].get<int>())) << launch.dump();
  }

  // Model files under models/; "mmproj-…" ones are projectors.
  void writeModels(const std::vector<std::string>& files) {
    for (const auto& file : files) {
      quenlo::testing::write_gguf_file(dir / "models" / file,
                                       file.starts_with("mmproj-") ? projectorLayout() : GgufFileLayout{});
    }
  }

  // config.json naming `modelPath` as the default model, with `change` applied.
  void writeConfig(const std::string& modelPath, const std::function<void(config::Config&)>& change = {}) {
    const int port = quenlo::testing::free_loopback_port();
    config::Config config = config::DefaultConfig();
    config.llama_server_path = "runtime/llama-server";
    config.model_path = modelPath;
    config.port = port;
    config.api_base = "http://127.0.0.1:" + std::to_string(port);
    if (change) change(config);
    ASSERT_TRUE(config::Save(dir / "config.json", config));
  }

  // The stand-in reads this file at every load, so a test may change it while the engine runs.
  void writeFaults(const std::string& text) { quenlo::testing::write_file(dir / "faults.ini", text); }

  void start() {
    app = std::make_unique<App>(AppOptions{.appDir = dir.path(),
                                           .desktop = desktop,
                                           .events = events,
                                           .getenv = [](const std::string&) { return std::string(); },
                                           .serverTiming = serverTiming,
                                           .engineTiming = engineTiming,
                                           .detectHardware = [this] { return hardware; }});
    methods = std::make_unique<bridge::Dispatcher>();
    app->registerMethods(*methods);
    app->startup();
  }

  // Starts the App and waits until `model` is loaded.
  void startWithModelReady(const std::string& model) {
    start();
    ASSERT_TRUE(anyEvent(readyFor(model))(events->waitFor("server:status", anyEvent(readyFor(model)))));
  }

  // A page call by name, its result as the page reads it; a refused call gives
  // {"refused": <its text>}.
  Json call(std::string_view method, Json args = Json::array()) {
    auto answer = methods->call(method, args);
    if (!answer) return {{"refused", answer.error().message()}};
    return Json::parse(json_text::write(*answer));
  }

  void stop() {
    methods.reset();
    if (!app) return;
    app->shutdown();
    app.reset();
  }

  std::vector<int> enginePids() {
    std::vector<int> pids;
    for (const auto& launch : quenlo::testing::read_launch_records(dir / "launches.jsonl")) {
      pids.push_back(launch["pid"].get<int>());
    }
    return pids;
  }

  // How many times the engine was asked to load a model (from its request log).
  size_t loadRequests() {
    return std::ranges::count_if(events->named("server:log"), engineLine("request: POST /models/load"));
  }

  quenlo::testing::TempDir dir;
  ScopedEnvironment environment;
  engine::ServerTiming serverTiming{.health_probe_timeout = std::chrono::milliseconds(500),
                                 .ready_poll_interval = std::chrono::milliseconds(20),
                                 .stop_grace = std::chrono::seconds(2),
                                 .output_drain = std::chrono::milliseconds(100),
                                 .watch_interval = std::chrono::milliseconds(50),
                                 .first_restart_delay = std::chrono::milliseconds(50),
                                 .max_restart_delay = std::chrono::milliseconds(200),
                                 .speculative_restart_delay = std::chrono::milliseconds(50),
                                 .restart_ready_timeout = std::chrono::seconds(10),
                                 .repeated_crash_pause = std::chrono::seconds(1)};
  EngineTiming engineTiming;
  system::HardwareInfo hardware = testHardware();
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  std::unique_ptr<App> app;
  std::unique_ptr<bridge::Dispatcher> methods;
};

}  // namespace quenlo::app::testing
