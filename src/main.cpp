// Process entry: find the application folder, start logging, then hand over to the
// application. No command line is read; development switches come from QUENLO_* variables.
#include "common/log.h"
#include "config/config.h"
#include "host/app_dir.h"
#include "host/log_files.h"

namespace {

quenlo::host::AppDirSources app_dir_sources() {
  auto sources = quenlo::host::system_app_dir_sources();
  sources.write_default_config = [](const std::filesystem::path& file) {
    return quenlo::config::Save(file, quenlo::config::DefaultConfig());
  };
  return sources;
}

}  // namespace

int main() {
  using namespace quenlo;
  const auto& app_dir = host::appDir(app_dir_sources());
  const auto log_dir = app_dir / "data" / "logs";
  host::init_logging(log_dir);
  log::info("Quenlo启动中...", {{"logDir", log_dir.string()}, {"appDir", app_dir.string()}});
  return 0;
}
