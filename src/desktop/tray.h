// The tray icon with its menu ("显示Quenlo", separator, "退出Quenlo"). A tray host may be absent
// or come and go (a panel restarting); `available` says whether one shows the icon now, so the
// window is never hidden into a tray nobody can see. Main thread only.
#pragma once

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <functional>

namespace quenlo::desktop {

class Tray {
 public:
  struct Actions {
    std::function<void()> show;
    std::function<void()> exit;
  };

  // `iconFolder` holds quenlo.png.
  Tray(const std::filesystem::path& iconFolder, Actions actions);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  bool available() const { return available_; }

 private:
  static void onConnectionChanged(AppIndicator*, gboolean connected, gpointer self);
  GtkWidget* buildMenu();

  Actions actions_;
  AppIndicator* indicator_ = nullptr;
  bool available_ = false;
};

}  // namespace quenlo::desktop
