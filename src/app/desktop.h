// What the application needs from the desktop around it: the window, the tray, native dialogs
// and message boxes. The desktop shell implements it with GTK; without a display the headless
// form stands in, and tests record what was asked of it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace quenlo::app {

struct FileFilter {
  std::string name;     // "图片文件"
  std::string pattern;  // "*.jpg;*.jpeg;*.png"
};

// The window as the page and the tests see it.
struct WindowState {
  bool desktop = false;        // a real window exists (false when running headless)
  bool visible = false;        // mapped on screen (hidden to the tray: false)
  bool minimised = false;
  bool maximised = false;
  bool trayAvailable = false;  // a tray host shows our icon, so hiding the window is safe
};

// What the desktop asks of the application.
struct DesktopHooks {
  std::function<bool()> beforeClose;  // the system asks to close the window; true keeps it open
  std::function<void()> showWindow;   // tray "显示Quenlo", or a later start of the program
  std::function<void()> exit;         // tray "退出Quenlo"
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Opens the window on the page and the tray, and runs until Quit. Called once, on the
  // program's main thread; every other method may be called from any thread.
  virtual void Run(const std::string& pageUrl, DesktopHooks hooks) = 0;
  // Ends Run; the program then shuts down.
  virtual void Quit() = 0;

  virtual void ShowWindow() = 0;
  // Hides the window into the tray; without a tray host it is minimised instead, so the
  // program never disappears out of reach.
  virtual void HideWindow() = 0;
  virtual void MinimiseWindow() = 0;
  virtual void ToggleMaximiseWindow() = 0;
  // Moves the window with the pointer whose button was just pressed on the page's title bar.
  virtual void StartWindowDrag() = 0;
  virtual WindowState State() = 0;

  // Shown without waiting for the user, so start-up goes on behind it.
  virtual void ShowError(const std::string& title, const std::string& message) = 0;
  // The chosen path; empty when the user cancelled.
  virtual Result<std::string> OpenFile(const std::string& title, const std::vector<FileFilter>& filters) = 0;
  virtual Result<std::string> SaveFile(const std::string& title, const std::string& defaultName,
                                       const std::vector<FileFilter>& filters) = 0;
};

}  // namespace quenlo::app
