// The program's one window: frameless (the page draws its own title bar), hosting the page in
// WebKitGTK. Links that leave the page open in the user's browser instead. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>

namespace quenlo::desktop {

class MainWindow {
 public:
  // Makes the settings the window needs that GTK and WebKit read from the environment only:
  // before GTK opens the display, and before any other thread runs.
  static void prepareEnvironment();

  // `closeRequested` answers the system's close (Alt+F4, the task bar): true keeps the window.
  // `webDataFolder` keeps the page's local storage between runs.
  MainWindow(const std::string& pageUrl, const std::filesystem::path& webDataFolder,
             std::function<bool()> closeRequested);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return GTK_WINDOW(window_); }

  void show();
  void hide();
  void minimise();
  void toggleMaximise();
  // Starts a window move if a mouse button pressed on the page is still held.
  void startDrag();

  bool visible() const { return visible_; }
  bool minimised() const { return minimised_; }
  bool maximised() const { return maximised_; }

 private:
  struct Press {
    guint button = 0;
    int rootX = 0;
    int rootY = 0;
    guint32 time = 0;
  };

  WebKitWebView* createWebView(const std::filesystem::path& webDataFolder);
  void connectWindowSignals();
  void connectPageSignals();
  bool buttonStillHeld() const;

  std::string pageUrl_;
  std::function<bool()> closeRequested_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  Press lastPress_;
  bool visible_ = false;
  bool minimised_ = false;
  bool maximised_ = false;
};

}  // namespace quenlo::desktop
