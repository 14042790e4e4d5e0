// Native file choosers and message boxes. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "app/desktop.h"

namespace quenlo::desktop {

// "*.jpg" as a GTK pattern that also matches "PHOTO.JPG": file names on this desktop are
// case-sensitive, the extensions users' files carry are not. "*.*" means every file.
std::string caseInsensitivePattern(const std::string& pattern);

// The chosen path, or empty when the user cancelled.
std::string chooseFileToOpen(GtkWindow* parent, const std::string& title, const std::vector<app::FileFilter>& filters);
std::string chooseFileToSave(GtkWindow* parent, const std::string& title, const std::string& defaultName,
                             const std::vector<app::FileFilter>& filters);

// An error box over `parent` that closes itself when answered; returns at once.
void showErrorBox(GtkWindow* parent, const std::string& title, const std::string& message);

}  // namespace quenlo::desktop
