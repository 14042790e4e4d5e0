// A desktop of its own for a test: an Xvfb screen with a window manager (openbox, so minimise
// and maximise take effect) and a private session bus, all ended with the object. Screenshots
// are read with GDK from the screen's root window.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <map>
#include <string>
#include <vector>

namespace quenlo::desktop::testing {

// A helper program started for the test, killed with its process group at destruction.
class Helper {
 public:
  // Starts `argv`; when `reportFd` is set the program is given a pipe as file descriptor 3 and
  // report() returns the first line it writes there (a display number, a bus address).
  Helper(std::vector<std::string> argv, const std::map<std::string, std::string>& env, bool reportFd = false);
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  const std::string& report() const { return report_; }
  // The exit status once it ended by itself; -1 when it still ran after `limit`.
  int waitForExit(std::chrono::seconds limit);

 private:
  pid_t pid_ = -1;
  std::string report_;
};

class VirtualScreen {
 public:
  VirtualScreen();
  ~VirtualScreen();

  // DISPLAY, DBUS_SESSION_BUS_ADDRESS and NO_AT_BRIDGE for programs started on this screen.
  std::map<std::string, std::string> environment() const;
  const std::string& display() const { return display_; }
  const std::string& busAddress() const { return bus_->report(); }

  // The whole screen; the caller owns the reference.
  GdkPixbuf* capture() const;

 private:
  std::unique_ptr<Helper> server_;
  std::string display_;
  std::unique_ptr<Helper> bus_;
  std::unique_ptr<Helper> windowManager_;
};

}  // namespace quenlo::desktop::testing
