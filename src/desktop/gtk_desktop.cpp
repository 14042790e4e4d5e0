/*
 * Runs the GTK window and tray on the thread that calls Run and passes requests from other threads
 * to it. create has to succeed first, as it initialises GTK; Run then builds the window and tray,
 * blocks in gtk_main and takes both down once the loop ends. Window commands are queued without
 * waiting, while State and the file dialogs wait for the main loop's answer and fall back to an
 * empty result when it has ended.
 */
#include "desktop/gtk_desktop.h"

#include <gtk/gtk.h>

#include "common/log.h"
#include "desktop/app_icon.h"
#include "desktop/dialogs.h"
#include "desktop/main_window.h"
#include "desktop/tray.h"

namespace quenlo::desktop {

std::shared_ptr<GtkDesktop> GtkDesktop::create(const std::filesystem::path& appDir) {
  // The window class names the program for the desktop entry and task bars.
  g_set_prgname("quenlo");
  g_set_application_name("Quenlo");
  // Must precede gtk_init_check: GTK reads GDK_GL while opening the display, so setting it
  // afterwards would come too late.
  MainWindow::prepareEnvironment();
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::shared_ptr<GtkDesktop>(new GtkDesktop(appDir));
}

GtkDesktop::GtkDesktop(std::filesystem::path appDir) : appDir_(std::move(appDir)) {}
GtkDesktop::~GtkDesktop() = default;

void GtkDesktop::Run(const std::string& pageUrl, app::DesktopHooks hooks) {
  hooks_ = std::move(hooks);
  // Without a beforeClose hook the answer is false, and MainWindow then hides itself on a close
  // request.
  window_ = std::make_unique<MainWindow>(pageUrl, appDir_ / "data" / "webview",
                                         [this] { return hooks_.beforeClose && hooks_.beforeClose(); });
  openTray();
  window_->show();
  gtk_main();
  // Ends the queue before the window goes, so that threads waiting in call are released and later
  // requests are refused.
  mainThread_.end();
  tray_.reset();
  window_.reset();
}

void GtkDesktop::openTray() {
  const auto iconFolder = appDir_ / "data" / "icons";
  if (auto written = writeAppIcon(iconFolder); !written) {
    log::warn("[tray] cannot write the tray icon", {log::err(written.error())});
  }
  std::error_code error;
  if (auto executable = std::filesystem::read_symlink("/proc/self/exe", error); !error) {
    if (auto entry = writeDesktopEntry(appDir_, executable, iconFolder / "quenlo.png"); !entry) {
      log::warn("[desktop] cannot write the desktop entry", {log::err(entry.error())});
    }
  }
  // The callbacks hold references to members of hooks_, not copies, so hooks_ has to outlive the
  // tray; Run resets the tray before it returns.
  auto run = [](const std::function<void()>& hook) {
    return [&hook] {
      if (hook) hook();
    };
  };
  tray_ = std::make_unique<Tray>(iconFolder, Tray::Actions{run(hooks_.showWindow), run(hooks_.exit)});
}

void GtkDesktop::Quit() {
  mainThread_.post([] { gtk_main_quit(); });
}

void GtkDesktop::onWindow(std::function<void(MainWindow&)> action) {
  mainThread_.post([this, action = std::move(action)] {
    // Tested when the task runs, not when it is queued, since window_ may only be read on the main
    // thread.
    if (window_) action(*window_);
  });
}

void GtkDesktop::ShowWindow() {
  onWindow([](MainWindow& window) { window.show(); });
}

void GtkDesktop::HideWindow() {
  onWindow([this](MainWindow& window) {
    // A hidden window needs the tray icon to bring it back; without one it is minimised, which
    // keeps it within the user's reach.
    if (tray_ && tray_->available()) {
      window.hide();
    } else {
      log::info("[window] 没有可用的系统托盘，窗口改为最小化");
      window.minimise();
    }
  });
}

void GtkDesktop::MinimiseWindow() {
  onWindow([](MainWindow& window) { window.minimise(); });
}

void GtkDesktop::ToggleMaximiseWindow() {
  onWindow([](MainWindow& window) { window.toggleMaximise(); });
}

void GtkDesktop::StartWindowDrag() {
  onWindow([](MainWindow& window) { window.startDrag(); });
}

app::WindowState GtkDesktop::State() {
  auto state = mainThread_.call<app::WindowState>([this] {
    if (!window_) return app::WindowState{};
    return app::WindowState{.desktop = true,
                            .visible = window_->visible(),
                            .minimised = window_->minimised(),
                            .maximised = window_->maximised(),
                            .trayAvailable = tray_ && tray_->available()};
  });
  return state.value_or(app::WindowState{});
}

void GtkDesktop::ShowError(const std::string& title, const std::string& message) {
  // Logged first, on the calling thread, so the message is kept even if there is no window to show
  // it.
  log::error("[ui] " + title, {{"message", message}});
  onWindow([title, message](MainWindow& window) { showErrorBox(window.window(), title, message); });
}

Result<std::string> GtkDesktop::OpenFile(const std::string& title, const std::vector<app::FileFilter>& filters) {
  // Capturing by reference works because call waits for the task, so the arguments outlive it.
  auto chosen = mainThread_.call<std::string>([&]() -> std::string {
    return window_ ? chooseFileToOpen(window_->window(), title, filters) : std::string();
  });
  return chosen.value_or(std::string());
}

Result<std::string> GtkDesktop::SaveFile(const std::string& title, const std::string& defaultName,
                                         const std::vector<app::FileFilter>& filters) {
  auto chosen = mainThread_.call<std::string>([&]() -> std::string {
    return window_ ? chooseFileToSave(window_->window(), title, defaultName, filters) : std::string();
  });
  return chosen.value_or(std::string());
}

}  // namespace quenlo::desktop
