// The window's page methods: the close request and its remembered answer, showing the window,
// the frameless window's own controls (drawn by the page in its title bar), and the two exits
// the page asks for, which the application's lifecycle carries out.
#pragma once

#include <functional>
#include <string>

#include "app/desktop.h"
#include "app/held_config.h"
#include "bridge/dispatcher.h"

namespace quenlo::app {

struct WindowDeps {
  HeldConfig& config;
  Desktop& desktop;
  // The graceful exit (progress, then the end of the run) and the stop before the page ends
  // the run itself.
  std::function<void()> gracefulExit;
  std::function<void()> prepareShutdown;
};

class WindowMethods {
 public:
  explicit WindowMethods(WindowDeps deps) : deps_(std::move(deps)) {}

  void registerMethods(bridge::Dispatcher& dispatcher);

  // "exit", "tray", or "ask" when the user has not chosen.
  std::string HandleCloseRequest();
  // In force at once; a failed save of config.json is the error.
  Status SetCloseAction(const std::string& action);
  void ShowWindow() { deps_.desktop.ShowWindow(); }

 private:
  WindowDeps deps_;
};

}  // namespace quenlo::app
