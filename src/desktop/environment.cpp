/*
 * Fills in environment variables that are still unset and reports their names, so that a launch
 * context can later leave those same names out for the programs it starts.
 */
#include "desktop/environment.h"

namespace quenlo::desktop {

std::vector<std::string> setUnlessSet(std::span<const EnvironmentSetting> settings) {
  std::vector<std::string> made;
  for (const auto& [name, value] : settings) {
    if (g_getenv(name) != nullptr) continue;
    g_setenv(name, value, TRUE);
    made.emplace_back(name);
  }
  return made;
}

GAppLaunchContext* launchContextWithout(const std::vector<std::string>& names) {
  GAppLaunchContext* context = g_app_launch_context_new();
  // Changes the context's environment only; this process keeps its variables.
  for (const auto& name : names) g_app_launch_context_unsetenv(context, name.c_str());
  return context;
}

}  // namespace quenlo::desktop
