#include "engine/process_launch.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace quenlo::engine {
namespace {

// Runs jobs on one thread that is never ended (see the header for why). It is created on first
// use and deliberately leaked: destroying it at exit would end the thread before the children.
class LauncherThread {
 public:
  static LauncherThread& instance() {
    static auto* launcher = new LauncherThread();
    return *launcher;
  }

  template <typename T>
  T run(std::function<T()> job) {
    std::packaged_task<T()> task(std::move(job));
    std::future<T> result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([&task] { task(); });
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  LauncherThread() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    // Signals are for the application's other threads; the children reset their mask anyway.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
};

// What the child reports through the error pipe when it cannot reach exec.
struct ChildFailure {
  int stage;  // 0 chdir, 1 exec, 2 lost its parent before the death signal was set
  int error_number;
};

// Everything the child needs, prepared before the fork: after it only async-signal-safe calls
// are allowed.
struct ChildPlan {
  std::vector<std::string> storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string executable;
  std::string working_dir;
  pid_t parent = -1;
  int max_fd = 1024;
};

ChildPlan make_plan(const LaunchCommand& command) {
  ChildPlan plan;
  plan.executable = std::filesystem::absolute(command.executable).string();
  plan.working_dir = command.working_dir.string();
  plan.storage.reserve(1 + command.args.size() + command.environment.size());
  plan.storage.push_back(plan.executable);
  plan.storage.insert(plan.storage.end(), command.args.begin(), command.args.end());
  const size_t argc = plan.storage.size();
  plan.storage.insert(plan.storage.end(), command.environment.begin(), command.environment.end());
  for (size_t i = 0; i < plan.storage.size(); ++i) {
    (i < argc ? plan.argv : plan.envp).push_back(plan.storage[i].data());
  }
  plan.argv.push_back(nullptr);
  plan.envp.push_back(nullptr);
  plan.parent = getpid();
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    plan.max_fd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  }
  return plan;
}

[[noreturn]] void child_fail(int error_fd, int stage) {
  ChildFailure failure{stage, errno};
  [[maybe_unused]] ssize_t ignored = write(error_fd, &failure, sizeof failure);
  _exit(127);
}

// The child's ends of its standard streams.
struct ChildStreams {
  int input;
  int output;
  int error;
};

// In the child, between fork and exec.
[[noreturn]] void run_child(const ChildPlan& plan, const ChildStreams& streams, int error_fd) {
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before the line above took effect.
  if (getppid() != plan.parent) child_fail(error_fd, 2);

  dup2(streams.input, STDIN_FILENO);
  dup2(streams.output, STDOUT_FILENO);
  dup2(streams.error, STDERR_FILENO);
  // Descriptors other threads opened without close-on-exec must not reach the engine (a
  // listening socket or a lock file held by an engine would outlive the application).
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < plan.max_fd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }

  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    sigaction(signal_number, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  if (!plan.working_dir.empty() && chdir(plan.working_dir.c_str()) != 0) child_fail(error_fd, 0);
  execve(plan.executable.c_str(), plan.argv.data(), plan.envp.data());
  child_fail(error_fd, 1);
}

std::string os_error_text(int error_number) { return std::strerror(error_number); }

// One descriptor, closed on every way out unless released.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Status open_pipe(Pipe& pipe) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return failf("pipe: {}", os_error_text(errno));
  pipe.read_end.reset(fds[0]);
  pipe.write_end.reset(fds[1]);
  return {};
}

// Waits for the child's report: end of file means exec succeeded (the pipe closed with it).
std::optional<ChildFailure> read_failure(int fd) {
  ChildFailure failure{};
  ssize_t got;
  do {
    got = read(fd, &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  return failure;
}

Error describe(const ChildFailure& failure, const ChildPlan& plan) {
  const std::string reason = os_error_text(failure.error_number);
  switch (failure.stage) {
    case 0: return Error(fmt::format("chdir {}: {}", plan.working_dir, reason));
    case 1: return Error(fmt::format("exec {}: {}", plan.executable, reason));
    default: return Error("the application ended while the process was starting");
  }
}

Result<LaunchedProcess> fork_child(const ChildPlan& plan, const LaunchPipes& pipes) {
  Pipe output;
  Pipe report;
  Pipe input;
  Pipe error;
  if (auto opened = open_pipe(output); !opened) return std::unexpected(opened.error());
  if (auto opened = open_pipe(report); !opened) return std::unexpected(opened.error());
  if (pipes.input) {
    if (auto opened = open_pipe(input); !opened) return std::unexpected(opened.error());
  }
  if (pipes.separate_error) {
    if (auto opened = open_pipe(error); !opened) return std::unexpected(opened.error());
  }
  UniqueFd null_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_fd.get() < 0) return failf("open /dev/null: {}", os_error_text(errno));
  const ChildStreams streams{pipes.input ? input.read_end.get() : null_fd.get(), output.write_end.get(),
                             pipes.separate_error ? error.write_end.get() : output.write_end.get()};

  const pid_t pid = fork();
  if (pid < 0) return failf("fork: {}", os_error_text(errno));
  if (pid == 0) run_child(plan, streams, report.write_end.get());

  // Both sides set the group, so it exists before anyone signals it.
  setpgid(pid, pid);
  report.write_end.reset();
  output.write_end.reset();
  input.read_end.reset();
  error.write_end.reset();
  if (auto failure = read_failure(report.read_end.get())) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(describe(*failure, plan));
  }
  return LaunchedProcess{pid, output.read_end.release(), input.write_end.release(), error.read_end.release()};
}

}  // namespace

Result<LaunchedProcess> LaunchInOwnGroup(const LaunchCommand& command, const LaunchPipes& pipes) {
  ChildPlan plan = make_plan(command);
  return LauncherThread::instance().run<Result<LaunchedProcess>>(
      [&plan, &pipes] { return fork_child(plan, pipes); });
}

}  // namespace quenlo::engine
