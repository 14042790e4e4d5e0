// The desktop shell on GTK: the frameless window hosting the page, the tray, native file
// dialogs and message boxes. GTK runs on the thread that calls Run; other threads' requests
// are handed to it, and those that answer (the dialogs) wait for it.
#pragma once

#include <filesystem>
#include <memory>

#include "app/desktop.h"
#include "desktop/main_thread.h"

namespace quenlo::desktop {

class MainWindow;
class Tray;

class GtkDesktop : public app::Desktop {
 public:
  // nullptr when no display can be opened; the program then runs without a window.
  // `appDir` keeps the page's storage, the tray icon and the desktop entry.
  static std::shared_ptr<GtkDesktop> create(const std::filesystem::path& appDir);
  ~GtkDesktop() override;

  void Run(const std::string& pageUrl, app::DesktopHooks hooks) override;
  void Quit() override;

  void ShowWindow() override;
  void HideWindow() override;
  void MinimiseWindow() override;
  void ToggleMaximiseWindow() override;
  void StartWindowDrag() override;
  app::WindowState State() override;

  void ShowError(const std::string& title, const std::string& message) override;
  Result<std::string> OpenFile(const std::string& title, const std::vector<app::FileFilter>& filters) override;
  Result<std::string> SaveFile(const std::string& title, const std::string& defaultName,
                               const std::vector<app::FileFilter>& filters) override;

 private:
  explicit GtkDesktop(std::filesystem::path appDir);
  void openTray();
  // Runs `action` on the main loop, where the window exists.
  void onWindow(std::function<void(MainWindow&)> action);

  std::filesystem::path appDir_;
  MainThread mainThread_;
  app::DesktopHooks hooks_;
  std::unique_ptr<MainWindow> window_;  // main thread only
  std::unique_ptr<Tray> tray_;          // main thread only; null when the tray cannot start
};

}  // namespace quenlo::desktop
