// What the application needs from the desktop around it: the window, native dialogs and
// message boxes. The desktop shell implements it with GTK; without a display the headless form
// below stands in, and tests record what was asked of it.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace quenlo::app {

struct FileFilter {
  std::string name;     // "图片文件"
  std::string pattern;  // "*.jpg;*.jpeg;*.png"
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual void ShowWindow() = 0;
  virtual void HideWindow() = 0;
  // Ends the desktop's main loop; the program then shuts down.
  virtual void Quit() = 0;
  virtual void ShowError(const std::string& title, const std::string& message) = 0;
  // The chosen path; empty when the user cancelled.
  virtual Result<std::string> OpenFile(const std::string& title, const std::vector<FileFilter>& filters) = 0;
  virtual Result<std::string> SaveFile(const std::string& title, const std::string& defaultName,
                                       const std::vector<FileFilter>& filters) = 0;
};

}  // namespace quenlo::app
