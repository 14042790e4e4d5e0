/*
 * Binds the page's window calls by name, either straight to the desktop and the exits in deps_ or
 * to this class's own methods. The close action lives in the held configuration and is read again
 * on each close request, so a new choice counts from the next close on.
 */
#include "app/window_methods.h"

#include "bridge/method_binding.h"
#include "common/log.h"

namespace quenlo::app {

void WindowMethods::registerMethods(bridge::Dispatcher& d) {
  using bridge::bind_method;
  // Capturing this reference by reference refers to the Desktop itself, so the handlers stay valid
  // after the function returns, as long as the Desktop and this object live.
  Desktop& desktop = deps_.desktop;
  bind_method(d, "HandleCloseRequest", [this] { return HandleCloseRequest(); });
  bind_method(d, "SetCloseAction", [this](const std::string& action) { return SetCloseAction(action); });
  bind_method(d, "GracefulExit", [this] { deps_.gracefulExit(); });
  bind_method(d, "PrepareShutdown", [this] { deps_.prepareShutdown(); });
  bind_method(d, "ShowWindow", [this] { ShowWindow(); });
  bind_method(d, "WindowHide", [&desktop] { desktop.HideWindow(); });
  bind_method(d, "WindowMinimise", [&desktop] { desktop.MinimiseWindow(); });
  bind_method(d, "WindowToggleMaximise", [&desktop] { desktop.ToggleMaximiseWindow(); });
  bind_method(d, "WindowStartDrag", [&desktop] { desktop.StartWindowDrag(); });
  bind_method(d, "WindowState", [&desktop] {
    auto state = desktop.State();
    return nlohmann::ordered_json{{"desktop", state.desktop},
                                  {"visible", state.visible},
                                  {"minimised", state.minimised},
                                  {"maximised", state.maximised},
                                  {"trayAvailable", state.trayAvailable}};
  });
}

std::string WindowMethods::HandleCloseRequest() {
  auto action = deps_.config.current().close_action;
  // Any other stored value, an empty string included, becomes "ask", so the page gets one of three
  // words.
  return action == "exit" || action == "tray" ? action : "ask";
}

Status WindowMethods::SetCloseAction(const std::string& action) {
  if (auto saved = deps_.config.change([&](config::Config& config) { config.close_action = action; }); !saved) {
    log::error("save config after choosing the close action failed", {log::err(saved.error())});
    return wrap(saved.error(), "保存配置失败");
  }
  return {};
}

}  // namespace quenlo::app
