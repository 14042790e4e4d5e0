// Settings that GTK and WebKit read from the process's environment only, made by the program
// for itself, and kept from the programs it starts for the user.
#pragma once

#include <gio/gio.h>

#include <span>
#include <string>
#include <vector>

namespace quenlo::desktop {

struct EnvironmentSetting {
  const char* name;
  const char* value;
};

// Makes each setting the user has not made (a variable set to anything, even empty, is the
// user's); returns the names it set. Not thread-safe: the environment is the process's, so this
// runs before other threads do.
std::vector<std::string> setUnlessSet(std::span<const EnvironmentSetting> settings);

// A new context that starts programs with this process's environment less `names`.
GAppLaunchContext* launchContextWithout(const std::vector<std::string>& names);

}  // namespace quenlo::desktop
