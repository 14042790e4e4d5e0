/*
 * Keeps a windowless program running by blocking on a condition variable until the quit flag is
 * set, gives both kinds of file dialog the same answer, and reports errors without blocking.
 */
#include "app/headless_desktop.h"

#include "common/log.h"

namespace quenlo::app {

void HeadlessDesktop::Run(const std::string&, DesktopHooks) {
  std::unique_lock lock(mutex_);
  // The predicate also covers a Quit that came before Run, whose notification nobody was waiting
  // for.
  quit_.wait(lock, [this] { return quitting_; });
}

void HeadlessDesktop::Quit() {
  {
    std::lock_guard lock(mutex_);
    quitting_ = true;
  }
  quit_.notify_all();
}

void HeadlessDesktop::ShowError(const std::string& title, const std::string& message) {
  log::error("[ui] " + title, {{"message", message}});
  if (events_) events_->emitRetained(kErrorEventName, {{"title", title}, {"message", message}});
}

Result<std::string> HeadlessDesktop::OpenFile(const std::string&, const std::vector<FileFilter>&) {
  return dialogAnswer();
}

Result<std::string> HeadlessDesktop::SaveFile(const std::string&, const std::string&, const std::vector<FileFilter>&) {
  return dialogAnswer();
}

}  // namespace quenlo::app
