// The window lives in a module of its own, libquenlo-desktop.so beside the program: GTK,
// WebKit and the hundred and more libraries they bring are loaded only when a window opens,
// so a run without one (QUENLO_UI=browser, no display, the tests) starts sooner and holds
// less memory. The module finds the few program functions it calls (logging, file writes) in
// the program itself, which exports them.
#pragma once

#include <filesystem>
#include <memory>

#include "app/desktop.h"

namespace quenlo::desktop {

inline constexpr const char* kModuleFile = "libquenlo-desktop.so";
inline constexpr const char* kCreateSymbol = "quenlo_create_desktop";
// The module's entry: the window's desktop, or nullptr when no display can be opened.
using CreateDesktop = void(const std::filesystem::path& appDir, std::shared_ptr<app::Desktop>& out);

// The window's desktop from the module beside the running program; nullptr, with the reason
// logged, when the module cannot be loaded or no display can be opened.
std::shared_ptr<app::Desktop> loadWindowDesktop(const std::filesystem::path& appDir);

}  // namespace quenlo::desktop
