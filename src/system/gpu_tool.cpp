// Running nvidia-smi: found on the search path, started with standard input and error on
// /dev/null, its standard output read whole.
#include "system/gpu_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

extern char** environ;

namespace quenlo::system {

namespace {

constexpr std::string_view kToolName = "nvidia-smi";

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

Result<std::string> readAll(int fd) {
  std::string output;
  char chunk[4096];
  while (true) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(systemError("read output", errno));
    if (got == 0) return output;
    output.append(chunk, static_cast<std::size_t>(got));
  }
}

Result<int> waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(systemError("wait", errno));
  }
  return status;
}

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

// Starts `program` with `args`, standard output into `out`.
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
  pid_t pid = 0;
  int code = ::posix_spawn(&pid, name.c_str(), &actions, nullptr, argv.data(), environ);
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
  if (program.empty()) return failf("{} not found", path_.empty() ? kToolName : path_.string());
  Pipe pipe;
  if (!pipe.ok()) return fail(systemError("create pipe", errno));
  auto pid = spawn(program, args, pipe.writeEnd());
  if (!pid) return fail(pid.error());
  pipe.closeWrite();
  auto output = readAll(pipe.readEnd());
  auto status = waitFor(*pid);
  if (!output) return fail(output.error());
  if (!status) return fail(status.error());
  if (auto exited = checkExit(*status); !exited) return fail(exited.error());
  return output;
}

const GpuTool& SystemGpuTool() {
  static const NvidiaSmi tool;
  return tool;
}

}  // namespace quenlo::system
