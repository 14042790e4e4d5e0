// The desktop of a program without a window (no display, or QUENLO_UI=browser): message boxes
// go to the log, dialogs are cancelled, and quitting ends the wait of the entry.
#pragma once

#include <condition_variable>
#include <mutex>

#include "app/desktop.h"

namespace quenlo::app {

class HeadlessDesktop : public Desktop {
 public:
  void ShowWindow() override {}
  void HideWindow() override {}
  void Quit() override;
  void ShowError(const std::string& title, const std::string& message) override;
  Result<std::string> OpenFile(const std::string&, const std::vector<FileFilter>&) override { return std::string(); }
  Result<std::string> SaveFile(const std::string&, const std::string&, const std::vector<FileFilter>&) override {
    return std::string();
  }

  // Blocks until Quit.
  void WaitForQuit();

 private:
  std::mutex mutex_;
  std::condition_variable quit_;
  bool quitting_ = false;
};

}  // namespace quenlo::app
