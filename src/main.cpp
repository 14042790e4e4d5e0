// Process entry: find the application folder, start logging, make sure this is the only
// running copy, then run the application behind the page bridge, in its window when there is a
// display, until it quits (the page's or the tray's exit, SIGTERM or SIGINT). No command line is
// read; development switches come from QUENLO_* variables.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/engine_plan.h"
#include "app/headless_desktop.h"
#include "app/single_instance.h"
#include "bridge/event_hub.h"
#include "bridge/http_bridge.h"
#include "common/file_io.h"
#include "common/log.h"
#include "config/config.h"
#include "desktop/desktop_module.h"
#include "host/app_dir.h"
#include "host/idle_memory_trim.h"
#include "host/log_files.h"

namespace {

using namespace quenlo;

const char* env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

host::AppDirSources app_dir_sources() {
  auto sources = host::system_app_dir_sources();
  sources.write_default_config = [](const std::filesystem::path& file) {
    return config::Save(file, config::DefaultConfig());
  };
  return sources;
}

// SIGTERM and SIGINT end the run. Their handler only writes the signal's number into a pipe,
// whichever thread it interrupts (libraries such as GTK start threads of their own, which a
// blocked mask would not cover); a waiting thread reads it and starts the stop. A zero byte is
// the entry's own wake-up of that thread.
int stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int number) {
  const int interrupted_errno = errno;  // the interrupted code may be about to read it
  const auto byte = static_cast<unsigned char>(number);
  [[maybe_unused]] auto written = ::write(stop_pipe[1], &byte, 1);
  errno = interrupted_errno;
}

bool catch_stop_signals() {
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return false;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

// The received signal's number, or 0 for the entry's wake-up.
int wait_for_stop_signal() {
  unsigned char byte = 0;
  while (::read(stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  return byte;
}

void wake_stop_waiter() { on_stop_signal(0); }

struct ChosenDesktop {
  std::shared_ptr<app::Desktop> desktop;
  bool windowed = false;
};

// The window when a display can be opened, unless QUENLO_UI=browser asks for the page alone.
ChosenDesktop choose_desktop(const std::filesystem::path& app_dir, std::shared_ptr<chat::EventSink> events) {
  if (std::string_view(env_or_empty("QUENLO_UI")) != "browser") {
    if (auto desktop = desktop::loadWindowDesktop(app_dir)) return {desktop, true};
    log::info("没有可用的图形界面，以无窗口模式运行");
  }
  auto headless = std::make_shared<app::HeadlessDesktop>(
      [](const std::string& name) { return std::string(env_or_empty(name.c_str())); }, std::move(events));
  return {headless, false};
}

// The page keeps its origin from run to run when the last run's port is still free.
std::filesystem::path page_port_file(const std::filesystem::path& app_dir) { return app_dir / "data" / "page-port"; }

int remembered_page_port(const std::filesystem::path& app_dir) {
  auto text = readFile(page_port_file(app_dir));
  if (!text) return 0;
  int port = 0;
  std::from_chars(text->data(), text->data() + text->size(), port);
  return port > 0 && port < 65536 ? port : 0;
}

void remember_page_port(const std::filesystem::path& app_dir, int port) {
  if (auto saved = replaceFile(page_port_file(app_dir), std::to_string(port), 0644); !saved) {
    log::warn("[bridge] cannot remember the page port", {log::err(saved.error())});
  }
}

int run(const std::filesystem::path& app_dir) {
  auto instance = app::SingleInstance::acquire(app_dir);
  if (!instance) {
    // The data folder cannot be written (a read-only medium, no permission): nothing could be
    // saved, so the program says why and stops rather than passing for a second start.
    log::error("无法启动：数据目录不可写", {log::err(instance.error()), {"dataDir", (app_dir / "data").string()}});
    return 1;
  }
  if (!*instance) {
    app::SingleInstance::activateExisting(app_dir);
    log::info("检测到已有实例运行，激活已有窗口");
    return 0;
  }
  log::info("单实例互斥体获取成功");

  if (!catch_stop_signals()) log::warn("cannot catch termination signals", {{"errno", errno}});
  ::signal(SIGPIPE, SIG_IGN);

  auto hub = std::make_shared<bridge::EventHub>();
  auto [desktop, windowed] = choose_desktop(app_dir, hub);
  app::App application({.appDir = app_dir, .desktop = desktop, .events = hub});
  bridge::Dispatcher dispatcher;
  application.registerMethods(dispatcher);
  // A quarter of a second without page calls counts as idle: the page's calls come in bursts.
  host::IdleMemoryTrim memory_trim(std::chrono::milliseconds(250));
  bridge::HttpBridge page_bridge(dispatcher, *hub,
                                 {.uploads = &application.uploadSpool(),
                                  .after_request = [&memory_trim] { memory_trim.noteActivity(); },
                                  .local_files = [&application](const std::filesystem::path& realPath) {
                                    return application.showsLocalImage(realPath);
                                  }});
  const int last_port = remembered_page_port(app_dir);
  auto port = page_bridge.start(last_port);
  if (!port) {
    log::error("start page bridge failed", {log::err(port.error())});
    return 1;
  }
  if (*port != last_port) remember_page_port(app_dir, *port);
  // The address carries the run's secret: it goes to the user's terminal, never to the log. A
  // windowed run hands it to its window only (its output may end up in the session's journal)
  // unless QUENLO_PRINT_PAGE_URL asks for it, as the desktop tests do.
  if (!windowed || !std::string_view(env_or_empty("QUENLO_PRINT_PAGE_URL")).empty()) {
    std::printf("Quenlo page: %s\n", page_bridge.url().c_str());
    std::fflush(stdout);
  }
  if (auto listening = (*instance)->listen([&] { application.ShowWindow(); }); !listening) {
    log::warn("[instance] cannot listen for later starts", {log::err(listening.error())});
  }

  std::thread signal_waiter([&] {
    if (int received = wait_for_stop_signal(); received != 0) log::info("收到退出信号", {{"signal", received}});
    desktop->Quit();
  });
  std::thread starter([&] {
    application.startup();
    memory_trim.noteActivity();
  });
  desktop->Run(page_bridge.url(), {.beforeClose = [&] { return application.beforeClose(); },
                                   .showWindow = [&] { application.ShowWindow(); },
                                   .exit = [&] { application.GracefulExit(); }});
  wake_stop_waiter();
  signal_waiter.join();
  starter.join();
  application.shutdown();
  page_bridge.stop();
  log::info("Quenlo 已退出");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--engine-plan") {
    // For scripts/engine.sh: nothing started, and only the plan on standard output.
    struct Silent : log::Sink {
      void write(const log::Entry&) override {}
    };
    log::add_sink(std::make_shared<Silent>());
    const std::string source = args.size() >= 3 && args[1] == "--source" ? std::string(args[2]) : std::string();
    return app::PrintEnginePlan(host::find_app_dir(app_dir_sources()), source, std::cout);
  }
  const auto& app_dir = host::appDir(app_dir_sources());
  const auto log_dir = app_dir / "data" / "logs";
  host::init_logging(log_dir);
  log::info("Quenlo启动中...", {{"logDir", log_dir.string()}, {"appDir", app_dir.string()}});
  return run(app_dir);
}
