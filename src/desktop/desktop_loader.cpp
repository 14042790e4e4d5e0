// Loading the desktop module: never unloaded, since GTK cannot be.
#include <dlfcn.h>

#include "common/log.h"
#include "desktop/desktop_module.h"

namespace quenlo::desktop {

std::shared_ptr<app::Desktop> loadWindowDesktop(const std::filesystem::path& appDir) {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto module = (ec ? std::filesystem::path() : program.parent_path()) / kModuleFile;
  // RTLD_NOW resolves the module's functions here, so a missing library or function gives a null
  // handle and a log entry instead of a failure at a later call.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    log::warn("无法加载窗口模块", {{"module", module.string()}, {"error", std::string(::dlerror())}});
    return nullptr;
  }
  auto* create = reinterpret_cast<CreateDesktop*>(::dlsym(handle, kCreateSymbol));
  if (create == nullptr) {
    log::warn("窗口模块缺少入口", {{"module", module.string()}, {"symbol", kCreateSymbol}});
    return nullptr;
  }
  // The entry fills this pointer; without a display it stays null and is returned as it is.
  std::shared_ptr<app::Desktop> desktop;
  create(appDir, desktop);
  return desktop;
}

}  // namespace quenlo::desktop
