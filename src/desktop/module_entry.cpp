// The entry the program looks up after loading the desktop module.
#include "desktop/desktop_module.h"
#include "desktop/gtk_desktop.h"

extern "C" __attribute__((visibility("default"))) void quenlo_create_desktop(
    const std::filesystem::path& appDir, std::shared_ptr<quenlo::app::Desktop>& out) {
  out = quenlo::desktop::GtkDesktop::create(appDir);
}

static_assert(std::is_same_v<decltype(quenlo_create_desktop), quenlo::desktop::CreateDesktop>);
