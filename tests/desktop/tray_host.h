// A tray host for tests: the StatusNotifierWatcher service that panels run, on a private bus.
// It records the icons that register and can click them the way a panel does.
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <thread>

namespace quenlo::desktop::testing {

class TrayHost {
 public:
  explicit TrayHost(const std::string& busAddress);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // "<bus name><object path>" of the icon registered last; empty while none has.
  std::string registeredItem() const;
  // The panel's middle click on the registered icon.
  bool secondaryActivate();

 private:
  static void onMethodCall(GDBusConnection*, const char* sender, const char* path, const char* interface,
                           const char* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* onGetProperty(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                 GError**, gpointer self);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string itemService_;
  std::string itemPath_;
};

}  // namespace quenlo::desktop::testing
