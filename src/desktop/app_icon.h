// The application icon, compiled into the program: the window's icon, the tray's icon and the
// icon of the desktop entry in the application folder.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>

#include "common/error.h"

namespace quenlo::desktop {

// A new reference to the icon, or nullptr if it cannot be decoded.
GdkPixbuf* loadAppIcon();

// Writes the icon as <folder>/quenlo.png (the tray names icons by file) unless it is already
// there with the same bytes.
Status writeAppIcon(const std::filesystem::path& folder);

// Writes <appDir>/quenlo.desktop, which lets a file manager or a menu start this copy of the
// program with its icon; rewritten only when the executable or the icon moved.
Status writeDesktopEntry(const std::filesystem::path& appDir, const std::filesystem::path& executable,
                         const std::filesystem::path& icon);

}  // namespace quenlo::desktop
