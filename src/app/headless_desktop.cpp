#include "app/headless_desktop.h"

#include "common/log.h"

namespace quenlo::app {

void HeadlessDesktop::Quit() {
  {
    std::lock_guard lock(mutex_);
    quitting_ = true;
  }
  quit_.notify_all();
}

void HeadlessDesktop::ShowError(const std::string& title, const std::string& message) {
  log::error("[ui] " + title, {{"message", message}});
}

void HeadlessDesktop::WaitForQuit() {
  std::unique_lock lock(mutex_);
  quit_.wait(lock, [this] { return quitting_; });
}

}  // namespace quenlo::app
