// Running nvidia-smi: found on the search path, started in a process group of its own with
// standard input and error on /dev/null, its standard output read whole before a deadline.
#include "system/gpu_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/time_text.h"

extern char** environ;

namespace quenlo::system {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kToolName = "nvidia-smi";
// SIGKILL normally ends a process at once; only one stuck inside the kernel takes longer.
constexpr auto kKillGrace = 1s;
// How often a child that closed its output is checked for having exited.
constexpr auto kExitCheckInterval = 5ms;

// Internal marker for a run that reached its deadline; turned into a message naming the tool.
constexpr ErrorKind kDeadlinePassed{"deadline passed"};

Error systemError(std::string_view what, int code) {
  return Error(fmt::format("{}: {}", what, std::system_category().message(code)));
}

bool isExecutableFile(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// The first executable of that name on PATH; an empty entry means the current folder.
std::filesystem::path findOnSearchPath(std::string_view name) {
  const char* search = std::getenv("PATH");
  std::string_view rest = search ? search : "";
  while (true) {
    auto colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    auto candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == rest.npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

// How messages call the tool: the configured path, or its usual name when looked up on PATH.
std::string toolName(const std::filesystem::path& configured) {
  return configured.empty() ? std::string(kToolName) : configured.string();
}

// Milliseconds left until `deadline` as poll() takes them: never negative, never overflowing.
int pollTimeout(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Waits until `fd` can be read (data or end of output) or the deadline passes.
Status awaitInput(int fd, Clock::time_point deadline) {
  pollfd watch{.fd = fd, .events = POLLIN, .revents = 0};
  while (true) {
    int ready = ::poll(&watch, 1, pollTimeout(deadline));
    if (ready > 0) return {};
    if (ready == 0) return fail(kDeadlinePassed);
    if (errno != EINTR) return fail(systemError("wait for output", errno));
  }
}

Result<std::string> readAllBefore(int fd, Clock::time_point deadline) {
  std::string output;
  char chunk[4096];
  while (true) {
    if (auto ready = awaitInput(fd, deadline); !ready) return fail(ready.error());
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(systemError("read output", errno));
    if (got == 0) return output;
    output.append(chunk, static_cast<std::size_t>(got));
  }
}

// A started tool. Unless it is seen to end by itself it is killed, together with everything it
// started, and reaped, so neither a running process nor a zombie outlives the run.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped_) return;
    // The leader is not reaped yet, so the group id still names only this tool's processes.
    ::kill(-pid_, SIGKILL);
    if (!waitBefore(Clock::now() + kKillGrace) && !reaped_) reapInBackground();
  }

  // The wait status once the child has exited.
  Result<int> waitBefore(Clock::time_point deadline) {
    int status = 0;
    while (true) {
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        reaped_ = true;
        return status;
      }
      if (done < 0 && errno != EINTR) {
        // Someone else reaped it (SIGCHLD ignored): the pid may be reused, so leave it alone.
        reaped_ = true;
        return fail(systemError("wait", errno));
      }
      if (Clock::now() >= deadline) return fail(kDeadlinePassed);
      std::this_thread::sleep_for(kExitCheckInterval);
    }
  }

 private:
  // A process stuck inside a hung driver dies only when the kernel lets go of it; the caller
  // must not wait for that, yet the process still has to be reaped when it finally ends.
  void reapInBackground() {
    std::thread([pid = pid_] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }

  pid_t pid_;
  bool reaped_ = false;
};

class Pipe {
 public:
  Pipe() { ok_ = ::pipe2(fds_, O_CLOEXEC) == 0; }
  ~Pipe() {
    closeWrite();
    if (ok_) ::close(fds_[0]);
  }
  bool ok() const { return ok_; }
  int readEnd() const { return fds_[0]; }
  int writeEnd() const { return fds_[1]; }
  void closeWrite() {
    if (ok_ && fds_[1] >= 0) ::close(std::exchange(fds_[1], -1));
  }

 private:
  int fds_[2] = {-1, -1};
  bool ok_ = false;
};

// Starts `program` with `args`, standard output into `out`, as the leader of a new process
// group so that a time-out can kill whatever it started as well.
Result<pid_t> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                    int out) {
  std::vector<char*> argv;
  std::string name = program.string();
  argv.push_back(name.data());
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  int code = ::posix_spawn(&pid, name.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (code != 0) return fail(systemError(fmt::format("start {}", name), code));
  return pid;
}

Status checkExit(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return failf("exit status {}", WEXITSTATUS(status));
  return failf("signal: {}", WTERMSIG(status));
}

}  // namespace

std::filesystem::path NvidiaSmi::locate() const {
  if (!path_.empty()) return isExecutableFile(path_) ? path_ : std::filesystem::path();
  return findOnSearchPath(kToolName);
}

bool NvidiaSmi::present() const { return !locate().empty(); }

Result<std::string> NvidiaSmi::run(const std::vector<std::string>& args) const {
  auto program = locate();
  if (program.empty()) return failf("{} not found", toolName(path_));
  Pipe pipe;
  if (!pipe.ok()) return fail(systemError("create pipe", errno));
  auto pid = spawn(program, args, pipe.writeEnd());
  if (!pid) return fail(pid.error());
  pipe.closeWrite();
  Child child(*pid);
  auto explain = [&](const Error& error) {
    if (!error.is(kDeadlinePassed)) return fail(error);
    return failf("{} did not answer within {}", toolName(path_), format_duration(timeout_));
  };
  auto deadline = Clock::now() + timeout_;
  auto output = readAllBefore(pipe.readEnd(), deadline);
  if (!output) return explain(output.error());
  auto status = child.waitBefore(deadline);
  if (!status) return explain(status.error());
  if (auto exited = checkExit(*status); !exited) return fail(exited.error());
  return output;
}

const GpuTool& SystemGpuTool() {
  static const NvidiaSmi tool;
  return tool;
}

}  // namespace quenlo::system
