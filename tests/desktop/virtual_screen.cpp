#include "virtual_screen.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/processes.h"

namespace quenlo::desktop::testing {
namespace {

// The first line written to `fd` within the time limit, without its line break.
std::string readLine(int fd, std::chrono::seconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Waiting in slices of 100 ms lets the deadline be checked even while nothing is written. If the
  // writer closes its end, poll reports the descriptor, read gives 0 and the loop ends early.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[256];
    auto count = ::read(fd, buffer, sizeof buffer);
    if (count <= 0) break;
    line.append(buffer, static_cast<size_t>(count));
  }
  // Without a line break find gives npos, so whatever arrived in time is returned whole; if
  // nothing arrived the result is empty, which the caller takes as failure.
  return line.substr(0, line.find('\n'));
}

GdkDisplay* openDisplay(const std::string& name) {
  static bool initialised = [] {
    gdk_set_allowed_backends("x11");
    // The test only reads windows and takes screenshots. Without this, opening a display probes
    // OpenGL, and Mesa's driver, loaded for the probe and unloaded after it, leaves an allocation
    // that the leak checker cannot attribute to any library.
    g_setenv("GDK_GL", "disable", TRUE);
    char program[] = "test_desktop";
    char* arguments[] = {program, nullptr};
    int count = 1;
    char** argv = arguments;
    gdk_parse_args(&count, &argv);
    g_unsetenv("GDK_GL");  // the program under test draws as it would anywhere else
    return true;
  }();
  (void)initialised;
  return gdk_display_open(name.c_str());
}

}  // namespace

Helper::Helper(std::vector<std::string> argv, const std::map<std::string, std::string>& env, bool reportFd) {
  const quenlo::testing::SpawnEnvironment environment(env);
  std::vector<char*> args;
  // The pointers lead into the strings of argv, which must stay unchanged until the spawn; the
  // null pointer ends the list for posix_spawnp.
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  if (reportFd && ::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Both programs started with a report are told on their command line to write to descriptor 3,
  // so the pipe has to appear under that number in the child.
  if (reportFd) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);  // its own group, killed whole
  // posix_spawnp returns the error number itself, with 0 for success, and looks the program up in
  // PATH.
  int failed = posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environment.envp());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) throw std::runtime_error("cannot start " + argv[0]);
  if (reportFd) {
    ::close(pipeFds[1]);
    // The parent's copy of the write end is closed first; while it stayed open, a child that died
    // silently would never show as end of file and the full 20 seconds would pass.
    report_ = readLine(pipeFds[0], std::chrono::seconds(20));
    ::close(pipeFds[0]);
    if (report_.empty()) throw std::runtime_error(argv[0] + " reported nothing");
  }
}

// Polls without blocking every 20 ms. Once the child is reaped pid_ is reset, because its number
// may be reused and the destructor must not signal it. A program ended by a signal gives -1 too,
// just like one still running.
int Helper::waitForExit(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

Helper::~Helper() {
  // After waitForExit has reaped the child pid_ is -1, and negating that below would address
  // process 1.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  // Fifty looks 20 ms apart give the program about a second to end on SIGTERM before SIGKILL
  // follows.
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

VirtualScreen::VirtualScreen() {
  server_ = std::make_unique<Helper>(
      std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
      std::map<std::string, std::string>{}, true);
  display_ = ":" + server_->report();
  bus_ = std::make_unique<Helper>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=3"},
                                  std::map<std::string, std::string>{{"DISPLAY", display_}}, true);
  windowManager_ = std::make_unique<Helper>(std::vector<std::string>{"openbox", "--sm-disable"}, environment());
  // Window requests made before the manager runs would be lost: wait until it announces itself.
  // GDK looks for the manager only now and then per connection, so each look is a new one. The
  // sanitizer suites beside it can keep a small machine busy for a long while: the wait is long.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (true) {
    GdkDisplay* screen = openDisplay(display_);
    if (screen == nullptr) throw std::runtime_error("cannot open display " + display_);
    std::string manager = gdk_x11_screen_get_window_manager_name(gdk_display_get_default_screen(screen));
    gdk_display_close(screen);
    if (manager != "unknown") break;
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no window manager on " + display_);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

VirtualScreen::~VirtualScreen() {
  // The window manager is a client of the other two, so it goes first and the X server last.
  windowManager_.reset();
  bus_.reset();
  server_.reset();
}

std::map<std::string, std::string> VirtualScreen::environment() const {
  return {{"DISPLAY", display_}, {"DBUS_SESSION_BUS_ADDRESS", bus_->report()}, {"NO_AT_BRIDGE", "1"}};
}

// Gives null when the display cannot be opened. The pixbuf holds its own copy of the pixels, so it
// outlives the connection closed here.
GdkPixbuf* VirtualScreen::capture() const {
  GdkDisplay* screen = openDisplay(display_);
  if (screen == nullptr) return nullptr;
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(screen));
  GdkPixbuf* image =
      gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  gdk_display_close(screen);
  return image;
}

}  // namespace quenlo::desktop::testing
