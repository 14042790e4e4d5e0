// An App over a temporary application folder, with a desktop and an event sink that record
// what they are asked, a fixed environment and fixed hardware. Start-up is not run: tests set
// up the state they need through AppTestAccess.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/headless_desktop.h"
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

// Answers dialogs with `nextAnswer` and records every open-file dialog.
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

  std::mutex mutex_;
  Result<std::string> nextAnswer = std::string();
  std::vector<OpenFileCall> openFileCalls;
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

class AppTest : public ::testing::Test {
 protected:
  App& app() {
    if (!app_) {
      app_ = std::make_unique<App>(AppOptions{.appDir = dir.path(),
                                              .desktop = desktop,
                                              .events = events,
                                              .getenv = [](const std::string&) { return std::string(); },
                                              .detectHardware = [] { return testHardware(); }});
    }
    return *app_;
  }

  quenlo::testing::TempDir dir;
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();

 private:
  std::unique_ptr<App> app_;
};

}  // namespace quenlo::app::testing
