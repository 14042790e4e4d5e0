/*
 * Runs a child process with two threads at work on it: a reader thread, started by the
 * constructor, passes output to the callback, while the thread calling Wait() reaps the child and
 * announces its end. They share the state under mutex_, and changed_ is notified when the output
 * closes and when exit_ is set. The destructor ends a child whose end was not announced, then
 * joins the reader before closing the descriptors it polls.
 */
#include "engine/child_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quenlo::engine {
namespace {

// A line longer than this is passed on in pieces rather than held back without limit.
constexpr size_t kMaxHeldLine = 64 * 1024;

// strsignal gives "Killed" for SIGKILL; the lowered first letter lets the name follow "signal: "
// in describe().
std::string signal_name(int signal_number) {
  std::string name = strsignal(signal_number);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

}  // namespace

bool ExitState::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::string ExitState::describe() const {
  if (WIFEXITED(wait_status)) return fmt::format("exit status {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    return fmt::format("signal: {}{}", signal_name(WTERMSIG(wait_status)),
                       WCOREDUMP(wait_status) ? " (core dumped)" : "");
  }
  return fmt::format("wait status {}", wait_status);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(const LaunchCommand& command,
                                                          OutputCallback on_output) {
  auto launched = LaunchInOwnGroup(command);
  if (!launched) return std::unexpected(launched.error());
  return std::unique_ptr<ChildProcess>(
      new ChildProcess(launched->pid, launched->output_fd, std::move(on_output)));
}

ChildProcess::ChildProcess(pid_t pid, int output_fd, OutputCallback on_output)
    : pid_(pid), output_fd_(output_fd), on_output_(std::move(on_output)) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  reader_ = std::thread([this] { read_output(); });
}

ChildProcess::~ChildProcess() {
  if (!Exited()) {
    SignalGroup(SIGKILL);
    Wait(std::chrono::milliseconds(0));
  }
  const std::uint64_t one = 1;
  // The eventfd turns readable and wakes a poll that has no time limit. Without it the join could
  // hang while a process outside the group still holds the output open.
  [[maybe_unused]] ssize_t ignored = write(wake_fd_, &one, sizeof one);
  reader_.join();
  close(output_fd_);
  close(wake_fd_);
}

void ChildProcess::read_output() {
  std::string held;
  char buffer[8192];
  pollfd fds[2] = {{output_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the output, so a stop request wins even while more output is waiting.
    if (fds[1].revents != 0) break;
    const ssize_t got = read(output_fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    held.append(buffer, static_cast<size_t>(got));
    const size_t last_break = held.rfind('\n');
    // With "ab\ncd" held, "ab\n" goes to the callback and "cd" waits for the next read.
    if (last_break != std::string::npos) {
      on_output_(std::string_view(held).substr(0, last_break + 1));
      held.erase(0, last_break + 1);
    } else if (held.size() > kMaxHeldLine) {
      on_output_(held);
      held.clear();
    }
  }
  if (!held.empty()) on_output_(held);
  MutexLock lock(mutex_);
  output_closed_ = true;
  changed_.notify_all();
}

bool ChildProcess::SignalGroup(int signal_number) {
  MutexLock lock(mutex_);
  return !reaped_ && kill(-pid_, signal_number) == 0;
}

ExitState ChildProcess::Wait(std::chrono::milliseconds output_drain) {
  siginfo_t info{};
  // WNOWAIT leaves the ended child as a zombie, so its pid stays taken. The blocking wait happens
  // outside the mutex, which keeps SignalGroup usable meanwhile.
  while (waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  ExitState state;
  {
    // The exited leader still holds the group id until it is reaped, so the group can be
    // killed without reaching anyone else's processes.
    MutexLock lock(mutex_);
    kill(-pid_, SIGKILL);
    while (waitpid(pid_, &state.wait_status, 0) < 0 && errno == EINTR) {
    }
    // Set under the same lock as the reaping, so SignalGroup cannot slip between the two and
    // signal a group id that is already free.
    reaped_ = true;
  }
  MutexLock lock(mutex_);
  const auto drained = std::chrono::steady_clock::now() + output_drain;
  // The wait releases the mutex, which the reader needs to set output_closed_. The deadline is
  // fixed beforehand, so a spurious wake does not lengthen the drain.
  while (!output_closed_ && changed_.wait_until(lock.native(), drained) != std::cv_status::timeout) {
  }
  exit_ = state;
  changed_.notify_all();
  return state;
}

bool ChildProcess::Exited() const {
  MutexLock lock(mutex_);
  return exit_.has_value();
}

bool ChildProcess::WaitExited(std::chrono::milliseconds timeout) const {
  MutexLock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exit_ && changed_.wait_until(lock.native(), deadline) != std::cv_status::timeout) {
  }
  return exit_.has_value();
}

void ChildProcess::WaitExited() const {
  MutexLock lock(mutex_);
  while (!exit_) changed_.wait(lock.native());
}

std::optional<ExitState> ChildProcess::exit_state() const {
  MutexLock lock(mutex_);
  return exit_;
}

}  // namespace quenlo::engine
