// Process entry: find the application folder, start logging, make sure this is the only
// running copy, then run the application behind the page bridge until it quits (the page's
// exit, SIGTERM or SIGINT). No command line is read; development switches come from QUENLO_*
// variables.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "app/app.h"
#include "app/headless_desktop.h"
#include "app/method_table.h"
#include "app/single_instance.h"
#include "bridge/event_hub.h"
#include "bridge/http_bridge.h"
#include "common/log.h"
#include "config/config.h"
#include "host/app_dir.h"
#include "host/log_files.h"

namespace {

using namespace quenlo;

host::AppDirSources app_dir_sources() {
  auto sources = host::system_app_dir_sources();
  sources.write_default_config = [](const std::filesystem::path& file) {
    return config::Save(file, config::DefaultConfig());
  };
  return sources;
}

// The signals that end the run are taken by one thread; every other thread blocks them.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);  // the entry's own wake-up of that thread
  return set;
}

int run(const std::filesystem::path& app_dir) {
  auto instance = app::SingleInstance::acquire(app_dir);
  if (!instance || !*instance) {
    if (!instance) log::error("single instance check failed", {log::err(instance.error())});
    app::SingleInstance::activateExisting(app_dir);
    log::info("检测到已有实例运行，激活已有窗口");
    return 0;
  }
  log::info("单实例互斥体获取成功");

  auto signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto hub = std::make_shared<bridge::EventHub>();
  auto desktop = std::make_shared<app::HeadlessDesktop>();
  app::App application({.appDir = app_dir, .desktop = desktop, .events = hub});
  bridge::Dispatcher dispatcher;
  app::registerMethods(dispatcher, application);
  bridge::HttpBridge page_bridge(dispatcher, *hub);
  if (auto port = page_bridge.start(); !port) {
    log::error("start page bridge failed", {log::err(port.error())});
    return 1;
  }
  // The address carries the run's secret: it goes to the user's terminal, never to the log.
  std::printf("Quenlo 页面地址: %s\n", page_bridge.url().c_str());
  std::fflush(stdout);
  if (auto listening = (*instance)->listen([&] { application.ShowWindow(); }); !listening) {
    log::warn("[instance] cannot listen for later starts", {log::err(listening.error())});
  }

  std::thread signal_waiter([&] {
    int received = 0;
    sigwait(&signals, &received);
    if (received != SIGUSR1) log::info("收到退出信号", {{"signal", received}});
    desktop->Quit();
  });
  std::thread starter([&] { application.startup(); });
  desktop->WaitForQuit();
  pthread_kill(signal_waiter.native_handle(), SIGUSR1);
  signal_waiter.join();
  starter.join();
  application.shutdown();
  page_bridge.stop();
  log::info("Quenlo 已退出");
  return 0;
}

}  // namespace

int main() {
  const auto& app_dir = host::appDir(app_dir_sources());
  const auto log_dir = app_dir / "data" / "logs";
  host::init_logging(log_dir);
  log::info("Quenlo启动中...", {{"logDir", log_dir.string()}, {"appDir", app_dir.string()}});
  return run(app_dir);
}
