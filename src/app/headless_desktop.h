// The desktop of a program without a window (no display, or QUENLO_UI=browser): window
// requests do nothing, Run waits for Quit, and a message box becomes a log entry plus the event
// "app:error" ({"title", "message"}) for the page to show, kept for pages that connect later
// (start-up errors come before the page loads). File dialogs cannot open: they are
// cancelled, unless QUENLO_DIALOG_ANSWER names the path every dialog answers (end-to-end tests
// pick and save files through it).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/desktop.h"
#include "chat/event_sink.h"

namespace quenlo::app {

inline constexpr std::string_view kErrorEventName = "app:error";

class HeadlessDesktop : public Desktop {
 public:
  using Getenv = std::function<std::string(const std::string&)>;
  HeadlessDesktop(Getenv getenv = {}, std::shared_ptr<chat::EventSink> events = nullptr)
      : getenv_(std::move(getenv)), events_(std::move(events)) {}

  void Run(const std::string& pageUrl, DesktopHooks hooks) override;
  void Quit() override;

  void ShowWindow() override {}
  void HideWindow() override {}
  void MinimiseWindow() override {}
  void ToggleMaximiseWindow() override {}
  void StartWindowDrag() override {}
  WindowState State() override { return {}; }

  void ShowError(const std::string& title, const std::string& message) override;
  Result<std::string> OpenFile(const std::string& title, const std::vector<FileFilter>& filters) override;
  Result<std::string> SaveFile(const std::string& title, const std::string& defaultName,
                               const std::vector<FileFilter>& filters) override;

 private:
  std::string dialogAnswer() const { return getenv_ ? getenv_("QUENLO_DIALOG_ANSWER") : std::string(); }

  Getenv getenv_;
  std::shared_ptr<chat::EventSink> events_;
  std::mutex mutex_;
  std::condition_variable quit_;
  bool quitting_ = false;
};

}  // namespace quenlo::app
