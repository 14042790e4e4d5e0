// An App over a temporary application folder, with a desktop and an event sink that record
// what they are asked, a fixed environment and fixed hardware. Start-up is not run: tests set
// up the state they need through AppTestAccess.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/headless_desktop.h"
#include "bridge/dispatcher.h"
#include "app_test_access.h"
#include "support/temp_dir.h"

namespace quenlo::app::testing {

struct RecordedEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

class RecordingEvents : public chat::EventSink {
 public:
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload});
  }
  std::vector<RecordedEvent> named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> found;
    for (const auto& event : events_) {
      if (event.name == name) found.push_back(event);
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

struct OpenFileCall {
  std::string title;
  std::vector<FileFilter> filters;
};

struct MessageBox {
  std::string title;
  std::string message;
};

// Answers dialogs with `nextAnswer`; records every open-file dialog, message box and window
// request.
class RecordingDesktop : public HeadlessDesktop {
 public:
  Result<std::string> OpenFile(const std::string& title, const std::vector<FileFilter>& filters) override {
    std::lock_guard lock(mutex_);
    openFileCalls.push_back({title, filters});
    return nextAnswer;
  }
  Result<std::string> SaveFile(const std::string&, const std::string&, const std::vector<FileFilter>&) override {
    return nextAnswer;
  }
  void ShowError(const std::string& title, const std::string& message) override {
    std::lock_guard lock(mutex_);
    messageBoxes_.push_back({title, message});
  }
  void ShowWindow() override { ++shown; }
  void HideWindow() override { ++hidden; }
  void Quit() override {
    ++quits;
    HeadlessDesktop::Quit();
  }

  std::vector<MessageBox> messageBoxes() {
    std::lock_guard lock(mutex_);
    return messageBoxes_;
  }

  std::mutex mutex_;
  Result<std::string> nextAnswer = std::string();
  std::vector<OpenFileCall> openFileCalls;
  std::atomic<int> shown = 0;
  std::atomic<int> hidden = 0;
  std::atomic<int> quits = 0;

 private:
  std::vector<MessageBox> messageBoxes_;
};

// A result reduced to its error, so calls of every result type fit one table.
template <typename T>
Status statusOf(const Result<T>& result) {
  if (result) return {};
  return std::unexpected(result.error());
}

inline system::HardwareInfo testHardware() {
  return {.CPUCores = 8, .GPUVRAMMB = 0, .GPUName = "", .HasGPU = false};
}

inline std::unique_ptr<App> makeApp(const std::filesystem::path& appDir, std::shared_ptr<RecordingDesktop> desktop,
                                    std::shared_ptr<RecordingEvents> events) {
  return std::make_unique<App>(AppOptions{.appDir = appDir,
                                          .desktop = std::move(desktop),
                                          .events = std::move(events),
                                          .getenv = [](const std::string&) { return std::string(); },
                                          .detectHardware = [] { return testHardware(); }});
}

// A page call of `method` with `args` through `app`'s method table, as the bridge makes it.
class PageCalls {
 public:
  Result<nlohmann::ordered_json> call(App& app, std::string_view method,
                                      const nlohmann::ordered_json& args = nlohmann::ordered_json::array()) {
    if (!methods_) {
      methods_ = std::make_unique<bridge::Dispatcher>();
      app.registerMethods(*methods_);
    }
    return methods_->call(method, args);
  }

 private:
  std::unique_ptr<bridge::Dispatcher> methods_;
};

class AppTest : public ::testing::Test {
 protected:
  App& app() {
    if (!app_) app_ = makeApp(dir.path(), desktop, events);
    return *app_;
  }
  Result<nlohmann::ordered_json> call(std::string_view method,
                                      const nlohmann::ordered_json& args = nlohmann::ordered_json::array()) {
    return calls_.call(app(), method, args);
  }

  quenlo::testing::TempDir dir;
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();

 private:
  std::unique_ptr<App> app_;
  PageCalls calls_;  // after app_: its methods go before the App they call
};

// An App of its own, for a table whose cases each need a fresh one.
struct SeparateApp {
  quenlo::testing::TempDir dir;
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::unique_ptr<App> app = makeApp(dir.path(), desktop, events);
  PageCalls calls;
  Result<nlohmann::ordered_json> call(std::string_view method,
                                      const nlohmann::ordered_json& args = nlohmann::ordered_json::array()) {
    return calls.call(*app, method, args);
  }
};

}  // namespace quenlo::app::testing
