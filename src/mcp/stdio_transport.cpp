/*
 * Runs a server as a child process in its own group and exchanges JSON lines with it over pipes.
 * send only queues a line; a writer thread writes it, a reader thread splits both output streams,
 * and a waiter thread reaps the process. mu_ guards the queue and the state flags, and changed_
 * announces their changes. Whichever thread first sees the end reports it through reportClosed,
 * once at most. close joins the three threads, so it must not run on one of them, as inside a
 * handler.
 */
#include "mcp/stdio_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "engine/child_process.h"
#include "engine/process_launch.h"
#include "mcp/mcp_servers.h"
#include "mcp/rpc_messages.h"

extern char** environ;

namespace quenlo::mcp {
namespace {

namespace fs = std::filesystem;

// A log line longer than this is passed on in pieces.
constexpr size_t kMaxLogLine = 64 * 1024;
// How long a server that closed its output may take to end before it is taken as broken.
constexpr std::chrono::milliseconds kOutputEndGrace{2000};
// How long the last output may take to arrive after the process ended.
constexpr std::chrono::milliseconds kOutputDrain{500};

std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& added) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // An inherited variable that `added` also names is left out, so the configured value is the
    // one the server sees.
    if (!added.contains(std::string(text.substr(0, text.find('='))))) entries.emplace_back(text);
  }
  for (const auto& [name, value] : added) entries.push_back(name + "=" + value);
  return entries;
}

std::string pathOf(const std::vector<std::string>& environment) {
  for (const auto& entry : environment) {
    if (entry.starts_with("PATH=")) return entry.substr(5);
  }
  return "/usr/local/bin:/usr/bin:/bin";
}

bool isExecutableFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && access(path.c_str(), X_OK) == 0;
}

// Nobody reads the counter back, so the descriptor stays readable and stops both the writer and
// the reader.
void wake(int eventFd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = write(eventFd, &one, sizeof one);
}

// Writes all of `line` to a non-blocking descriptor; false when the reader is gone or `wakeFd`
// asked to stop.
bool writeAll(int fd, int wakeFd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t written = write(fd, line.data(), line.size());
    if (written > 0) {
      line.remove_prefix(static_cast<size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN) return false;
    // The pipe is full. Waiting on wakeFd as well keeps a server that stopped reading its input
    // from holding up close.
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return false;
    if (fds[1].revents != 0) return false;
  }
  return true;
}

}  // namespace

// A name with a slash is taken relative to cwd and not searched for. An empty PATH entry means
// cwd: "/a::/b" tries /a, cwd and /b in turn.
Result<fs::path> FindProgram(const std::string& program, const std::string& pathVariable, const fs::path& cwd) {
  if (program.empty()) return std::unexpected(Error("no command given", &kServerFailed));
  if (program.find('/') != std::string::npos) {
    fs::path path = fs::path(program).is_absolute() ? fs::path(program) : cwd / program;
    if (isExecutableFile(path)) return path;
    return std::unexpected(Error(fmt::format("{} is not an executable file", path.string()), &kServerFailed));
  }
  size_t start = 0;
  // `<=` lets a trailing colon count: for "/a:" the last round starts at 3, the size, and tries
  // cwd.
  while (start <= pathVariable.size()) {
    size_t end = pathVariable.find(':', start);
    if (end == std::string::npos) end = pathVariable.size();
    const std::string folder = pathVariable.substr(start, end - start);
    const fs::path candidate = (folder.empty() ? cwd : fs::path(folder)) / program;
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return std::unexpected(Error(fmt::format("program {} not found on PATH", program), &kServerFailed));
}

StdioTransport::StdioTransport(StdioCommand command, StdioLimits limits)
    : command_(std::move(command)), limits_(std::move(limits)) {}

StdioTransport::~StdioTransport() {
  close();
  for (int fd : {inputFd_, outputFd_, errorFd_, wakeFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

Status StdioTransport::open(const Context& ctx, Handlers handlers) {
  if (auto err = ctx.err()) return std::unexpected(*err);
  handlers_ = std::move(handlers);
  engine::LaunchCommand launch;
  launch.environment = mergedEnvironment(command_.env);
  auto program = FindProgram(command_.program, pathOf(launch.environment), command_.cwd);
  if (!program) return std::unexpected(program.error());
  launch.executable = *program;
  launch.args = command_.args;
  launch.working_dir = command_.cwd;
  auto launched = engine::LaunchInOwnGroup(launch, {.input = true, .separate_error = true});
  if (!launched) return std::unexpected(Error(launched.error().message(), &kServerFailed));
  pid_ = launched->pid;
  inputFd_ = launched->input_fd;
  outputFd_ = launched->output_fd;
  errorFd_ = launched->error_fd;
  // Non-blocking, so that writeAll waits in poll, where the wake descriptor can reach it.
  fcntl(inputFd_, F_SETFL, fcntl(inputFd_, F_GETFL) | O_NONBLOCK);
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  // The threads use pid_, handlers_ and the descriptors without a lock, so these must be set
  // before the first one starts.
  reader_ = std::thread([this] { readOutput(); });
  writer_ = std::thread([this] { writeInput(); });
  waiter_ = std::thread([this] { waitForExit(); });
  return {};
}

Status StdioTransport::send(const Context& ctx, const nlohmann::json& message) {
  if (auto err = ctx.err()) return std::unexpected(*err);
  // Invalid UTF-8 is replaced instead of throwing, and dump escapes line breaks inside strings, so
  // a message stays on one line.
  std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  MutexLock lock(mu_);
  if (closing_ || closedReported_ || pid_ < 0) return std::unexpected(Error("the server has ended", &kServerFailed));
  // Success means queued, not written; a write that fails later shows only as the end of the
  // connection.
  queue_.push_back(std::move(line));
  changed_.notify_all();
  return {};
}

void StdioTransport::writeInput() {
  // A server that is gone makes a write fail with EPIPE; its end is the waiter's to report.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  for (;;) {
    std::string line;
    {
      MutexLock lock(mu_);
      while (queue_.empty() && !closing_) changed_.wait(lock.native());
      if (closing_) return;
      line = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!writeAll(inputFd_, wakeFd_, line)) return;
  }
}

void StdioTransport::readOutput() {
  std::string heldOutput;
  std::string heldError;
  pollfd fds[3] = {{outputFd_, POLLIN, 0}, {errorFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  std::vector<char> buffer(64 * 1024);
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      std::string& held = i == 0 ? heldOutput : heldError;
      if (got > 0) held.append(buffer.data(), static_cast<size_t>(got));
      // The last output is handed on before outputEnded_ is set, because the waiter holds its
      // report back for that flag and the final messages should come first.
      takeOutput(held, i == 1, got <= 0);
      if (got > 0) continue;
      fds[i].fd = -1;
      if (i == 0) {
        MutexLock lock(mu_);
        outputEnded_ = true;
        changed_.notify_all();
      }
      // A server that exits within the grace is left to the waiter, which can give the exit
      // status. This report is for one that closed its output and keeps running.
      if (i == 0 && !waitExitedFor(kOutputEndGrace) &&
          reportClosed(Error("the server closed its standard output", &kServerFailed))) {
        signalGroup(SIGKILL);
      }
    }
  }
}

void StdioTransport::takeOutput(std::string& held, bool isError, bool ended) {
  size_t start = 0;
  for (size_t end; (end = held.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view line(held.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (isError) {
      if (limits_.onLog && !line.empty()) limits_.onLog(std::string(line));
      if (!line.empty()) {
        MutexLock lock(mu_);
        lastErrorLine_ = Excerpt(line, 300);
      }
    } else {
      deliverLine(line);
    }
  }
  held.erase(0, start);
  if (isError) {
    // Log text may be cut anywhere, so an overlong piece is passed on; a message may not, so below
    // an overlong stdout line ends the connection instead.
    if ((held.size() > kMaxLogLine || ended) && !held.empty()) {
      if (limits_.onLog) limits_.onLog(held);
      held.clear();
    }
    return;
  }
  if (held.size() > limits_.maxMessageBytes) {
    brokenOutput(Error(fmt::format("the server sent a message longer than {} bytes", limits_.maxMessageBytes), &kProtocolError));
    held.clear();
  } else if (ended && !held.empty()) {
    deliverLine(held);
    held.clear();
  }
}

void StdioTransport::deliverLine(std::string_view line) {
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  if (line.size() > limits_.maxMessageBytes) {
    brokenOutput(Error(fmt::format("the server sent a message longer than {} bytes", limits_.maxMessageBytes), &kProtocolError));
    return;
  }
  auto messages = ParseMessages(line);
  if (!messages) {
    brokenOutput(messages.error().wrap("the server's output"));
    return;
  }
  {
    MutexLock lock(mu_);
    if (closedReported_) return;  // a broken server's later lines are not believed
  }
  for (auto& message : *messages) handlers_.onMessage(std::move(message));
}

void StdioTransport::brokenOutput(const Error& reason) {
  // Reporting comes before the kill, so the reason given is the bad output and not the signal that
  // followed.
  if (reportClosed(reason)) signalGroup(SIGKILL);
}

void StdioTransport::waitForExit() {
  siginfo_t info{};
  while (waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  engine::ExitState exit;
  std::string lastLine;
  {
    // The ended leader keeps the group id until it is reaped, so what is left of the group (a
    // node started by npx) can be killed without reaching anyone else's processes.
    MutexLock lock(mu_);
    kill(-pid_, SIGKILL);
    // Reaping and setting reaped_ share one hold of mu_, so signalGroup cannot signal a group id
    // that the system has since given to others.
    while (waitpid(pid_, &exit.wait_status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    changed_.notify_all();
    const auto drained = std::chrono::steady_clock::now() + kOutputDrain;
    // The wait releases mu_, which lets the reader deliver the last output and note the last
    // stderr line for the reason below.
    while (!outputEnded_ && !closing_ &&
           changed_.wait_until(lock.native(), drained) != std::cv_status::timeout) {
    }
    lastLine = lastErrorLine_;
  }
  std::string reason = fmt::format("the server ended with {}", exit.describe());
  if (!lastLine.empty()) reason += fmt::format(" ({})", lastLine);
  reportClosed(Error(reason, &kServerFailed));
}

bool StdioTransport::waitExitedFor(std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_ && !closing_ && changed_.wait_until(lock.native(), deadline) != std::cv_status::timeout) {
  }
  return reaped_;
}

void StdioTransport::signalGroup(int signalNumber) {
  MutexLock lock(mu_);
  if (pid_ > 0 && !reaped_) kill(-pid_, signalNumber);
}

// True only for the caller whose reason was passed on; brokenOutput and the reader kill the group
// on that answer. The handler runs without mu_.
bool StdioTransport::reportClosed(const Error& reason) {
  {
    MutexLock lock(mu_);
    if (closing_ || closedReported_) return false;
    closedReported_ = true;
  }
  if (handlers_.onClosed) handlers_.onClosed(reason);
  return true;
}

// Ends the server in steps: its input is closed, after stopGrace comes SIGTERM, and after another
// stopGrace SIGKILL. With a grace of 2 s the kill comes after about 4 s.
void StdioTransport::close() {
  {
    MutexLock lock(mu_);
    if (closing_) return;
    closing_ = true;
    changed_.notify_all();
  }
  // Nothing was launched, so there are no threads to join.
  if (pid_ < 0) return;
  wake(wakeFd_);
  // The writer must be gone before its descriptor is closed, or it could write to an unrelated
  // file that got the same number.
  writer_.join();
  ::close(inputFd_);
  inputFd_ = -1;
  // closing_ stops the exit wait short; wait on the reap alone from here.
  auto reapedWithin = [this](std::chrono::milliseconds timeout) {
    MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reaped_ && changed_.wait_until(lock.native(), deadline) != std::cv_status::timeout) {
    }
    return reaped_;
  };
  if (!reapedWithin(limits_.stopGrace)) {
    signalGroup(SIGTERM);
    if (!reapedWithin(limits_.stopGrace)) signalGroup(SIGKILL);
  }
  waiter_.join();
  reader_.join();
}

}  // namespace quenlo::mcp
