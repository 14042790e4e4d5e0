/*
 * Each start of the engine gets its own Run: the child, its output buffer and a mark telling
 * whether its end was asked for. Start spawns the child, publishes the Run as cmd_ together with a
 * new status_, and hands it to a task running watchExit, which marks the Run ended, writes the
 * final status and wakes WaitForReady through runEnded_. Stopping marks the Run first, then
 * signals the process group and waits. Since a watcher holds its own Run, it can compare it with
 * cmd_ and leave the status alone when a newer engine has taken over.
 */
#include "engine/server_process.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/http_client.h"
#include "common/log.h"
#include "common/time_text.h"
#include "engine/child_process.h"
#include "engine/engine_version.h"
#include "engine/leftover_engines.h"
#include "engine/server_args.h"

namespace quenlo::engine {

// One start of the engine: the process, its output and whether its end was asked for.
struct Server::Run {
  std::shared_ptr<ChildProcess> child;
  std::shared_ptr<RingBuffer> output;
  // Atomic because stopInternal sets it and watchExit reads it without holding mu_. It only goes
  // from false to true.
  std::atomic<bool> ended_on_purpose{false};
  // Set by the exit watcher together with the status, so nobody sees the process gone while
  // the status still lacks the reason.
  bool ended = false;  // guarded by mu_
};

namespace {

using Clock = std::chrono::steady_clock;

// A write may take just part of the bytes, so the remainder is offered again: of 100 bytes with 60
// taken, the next call offers 40, and the result is still 100.
Result<std::size_t> copy_to_stderr(std::string_view bytes) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written <= 0) return failf("write engine output: {}", std::strerror(errno));
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  return bytes.size();
}

std::string with_output(std::string text, const std::string& output) {
  if (!output.empty()) text += "\n" + output;
  return text;
}

}  // namespace

Server::Server(ServerConfig config, ServerOptions options)
    : config_(std::move(config)), options_(std::move(options)) {}

Server::~Server() {
  MutexLock stopping(startMu_);
  if (auto stopped = stopInternal(); !stopped) {
    log::warn("[server] engine stopped by force at shut-down", {log::err(stopped.error())});
  }
  // The watchers use this object, so it must outlive them. Waiting with startMu_ held cannot
  // deadlock, because watchExit takes only mu_.
  exitWatchers_.wait();
}

// False before the first start. After that it turns false only once watchExit has marked the run,
// slightly later than the process itself is gone.
bool Server::aliveLocked() const { return cmd_ && !cmd_->ended; }

std::shared_ptr<Server::Run> Server::currentRun() const {
  ReaderLock lock(mu_);
  return cmd_;
}

std::string Server::startHint() const {
  return config_.SimpleIO ? " (llama-server does not accept --simple-io: turn off simple_io in the settings)" : "";
}

void Server::warnAboutSettings() const {
  if (config_.SimpleIO) {
    log::warn("[server] --simple-io is not a llama-server flag; the engine will likely refuse to start");
  }
  if (ExposureRefused(config_)) {
    log::warn("[server] expose_server is on but no access key is in force; listening on 127.0.0.1 only");
  } else if (ListensOnAllInterfaces(config_)) {
    log::warn("[server] engine listens on every interface; /health, /models and /v1/models "
              "answer without the access key",
              {{"port", config_.Port}});
  }
}

// The engine build, asked before each start: the log and the console then name what runs.
std::string Server::describeBuild(const LaunchCommand& command) const {
  auto version = EngineVersion(command);
  if (!version) {
    log::warn("[server] engine version unknown", {{"path", command.executable.string()}, log::err(version.error())});
    return fmt::format("engine {}: version unknown ({})", command.executable.string(), version.error().message());
  }
  log::info("[server] engine version", {{"path", command.executable.string()}, {"version", *version}});
  return fmt::format("engine {}: {}", command.executable.string(), *version);
}

quenlo::Status Server::Start() {
  // The fallback flag is read anew at each start; that is how a restart drops speculative decoding
  // although config_ never changes.
  LaunchCommand command{config_.ServerPath, BuildServerArgs(config_, mtpFallbackDisabled_),
                        BuildServerEnvironment(config_, CurrentEnvironment()), ServerWorkingDir(config_)};
  // Asked before startMu_ is taken, so a Stop from another thread is not held up by the version
  // query.
  const std::string build = describeBuild(command);
  MutexLock starting(startMu_);
  bool alive = false;
  LogCallback onLog;
  {
    ReaderLock lock(mu_);
    // Also a process whose status was already written off (one that never became ready):
    // starting beside it would leave it running without supervision.
    alive = aliveLocked();
    onLog = onLog_;
  }
  if (alive) {
    log::info("stopping existing model server before starting new one...");
    // A forced kill also comes back as an error, but the old process is gone by then, so the start
    // goes on.
    if (auto stopped = stopInternal(); !stopped) log::error("stop existing server before restart", {log::err(stopped.error())});
  }

  // A new buffer per start keeps the previous engine's lines out of this one's crash message.
  auto output = std::make_shared<RingBuffer>(kEngineOutputLines);
  if (onLog) output->SetOnChange(onLog);
  if (options_.echo_output) output->TeeWriter(copy_to_stderr);
  // The console shows the build; the engine's own output (and the hints taken from it) does not
  // hold it.
  if (onLog) onLog(build);
  warnAboutSettings();

  {
    WriterLock lock(mu_);
    // Set before the spawn, so pauseBeforeRestart counts a failed spawn as a recent start too.
    lastStartTime_ = Clock::now();
  }
  // The callback shares ownership of the buffer, so late output still has a place to go after a
  // newer start has replaced stderrBuf_.
  auto child = ChildProcess::Spawn(command, [output](std::string_view lines) { (void)output->Write(lines); });
  if (!child) {
    WriterLock lock(mu_);
    // cmd_ and stderrBuf_ stay as they were, so after a failed spawn LastOutput still returns the
    // previous engine's lines.
    status_ = ProcessStatus{.Error = "failed to start server: " + child.error().message()};
    return wrap(child.error(), "failed to start server");
  }
  const pid_t pid = (*child)->pid();
  log::info("[server] llama-server started in its own process group (ends with the application)", {{"pid", pid}});
  if (!options_.engine_record.empty()) {
    if (auto recorded = RecordEngine(options_.engine_record, pid); !recorded) {
      log::warn("[server] engine not recorded; a leftover after a crash will not be cleaned up",
                {log::err(recorded.error())});
    }
  }

  auto run = std::make_shared<Run>();
  run->child = std::shared_ptr<ChildProcess>(std::move(*child));
  run->output = output;
  {
    // Run, buffer and status change under one lock, so no reader can pair the new process with the
    // old status.
    WriterLock lock(mu_);
    if (cmd_) cmd_->ended_on_purpose = true;
    cmd_ = run;
    stderrBuf_ = output;
    status_ = ProcessStatus{.Running = true};
  }
  // Launched only after cmd_ is published. Otherwise an engine that dies at once could find cmd_
  // != run in watchExit, and the reason for its death would be lost.
  exitWatchers_.launch("engine exit watcher", [this, run] { watchExit(run); });
  return {};
}

void Server::watchExit(std::shared_ptr<Run> run) {
  const ExitState state = run->child->Wait(options_.timing.output_drain);
  // An exit with code 0 is no failure even when nobody asked for it, and a kill by signal is none
  // after Stop. In both cases the status ends up without an error.
  const bool failed = !state.success() && !run->ended_on_purpose;
  (failed ? log::warn : log::info)("[server] llama-server exited",
                                   {{"pid", run->child->pid()}, {"status", state.describe()}});
  if (!options_.engine_record.empty()) ForgetEngine(options_.engine_record, run->child->pid());
  WriterLock lock(mu_);
  run->ended = true;
  runEnded_.notify_all();
  if (cmd_ != run) return;  // a newer start owns the status now
  status_ = ProcessStatus{};
  if (failed) {
    status_.Error =
        with_output("server exited with error: " + state.describe() + startHint(), run->output->String());
  }
}

// Whether what answers on the port is the engine this object started: the child still runs, a
// call that needs the key is answered with it and refused without it. Another program holding
// the port (a stale engine, another user's) knows no key; without one nothing can be told.
bool Server::answersAsStarted(const Context& ctx) const {
  if (!IsRunning()) return false;
  const std::string& key = EngineKey(config_);
  if (key.empty()) return true;
  http::Request probe{.url = fmt::format("http://127.0.0.1:{}/props", config_.Port),
                      .timeout = options_.timing.health_probe_timeout};
  // The same request goes out twice, first without the key. A program that admits everyone answers
  // 200 here, and one with a different key answers 401 both times; neither passes for the engine.
  auto without = http::send(ctx, probe);
  probe.headers.emplace_back("Authorization", "Bearer " + key);
  auto with = http::send(ctx, probe);
  return without && without->status == 401 && with && with->status == 200;
}

quenlo::Status Server::WaitForReady(std::chrono::milliseconds timeout, const Context& ctx) {
  const auto deadline = Clock::now() + timeout;
  const http::Request probe{.url = fmt::format("http://127.0.0.1:{}/health", config_.Port),
                            .timeout = options_.timing.health_probe_timeout};
  bool strangerAnswered = false;
  const auto strangerHint = [&] {
    return strangerAnswered ? fmt::format(" (another program answers on port {})", config_.Port) : std::string();
  };
  while (Clock::now() < deadline) {
    if (ctx.done()) return std::unexpected(*ctx.err());
    auto response = http::send(ctx, probe);
    if (response && response->status == 200) {
      if (answersAsStarted(ctx)) return {};
      strangerAnswered = true;
    }
    // Checked after the probe, so when the engine has quit while another program holds the port,
    // the message can already say so.
    if (!IsRunning()) {
      return fail(with_output("server process exited while waiting for ready" + strangerHint() + startHint(), LastOutput()));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The pause never runs past the deadline: with 120 ms left it is 120 ms instead of the usual
    // 500, and with the deadline already passed it is 0.
    const auto pause = std::clamp(left, std::chrono::milliseconds(0), options_.timing.ready_poll_interval);
    // Wakes early when the engine ends, so a crash is reported without waiting out the pause.
    WriterLock lock(mu_);
    // The check and the wait share mu_, under which watchExit sets the mark, so its wake-up cannot
    // fall between them. An early wake-up merely brings the next probe forward.
    if (aliveLocked()) runEnded_.wait_for(lock, pause);
  }
  return failf("server did not become ready within {}{}", format_duration(timeout), strangerHint());
}

quenlo::Status Server::Stop() {
  MutexLock stopping(startMu_);
  return stopInternal();
}

quenlo::Status Server::stopInternal() {
  const std::shared_ptr<Run> run = currentRun();
  if (!run) return {};
  // Must come before the signal: the watcher may judge the exit as soon as the process dies, and
  // would report a wanted stop as a crash.
  run->ended_on_purpose = true;
  const pid_t pid = run->child->pid();
  // cmd_ keeps pointing to an ended run, so a second Stop comes through here, sends no signal and
  // succeeds.
  const bool already_ended = run->child->Exited();
  if (!already_ended && !run->child->SignalGroup(SIGTERM)) {
    log::debug("terminate process (may already be dead)", {{"pid", pid}});
  }
  const bool polite = already_ended || run->child->WaitExited(options_.timing.stop_grace);
  if (!polite) {
    if (!run->child->SignalGroup(SIGKILL)) log::debug("force kill process (may already be dead)", {{"pid", pid}});
    run->child->WaitExited();
  }
  {
    WriterLock lock(mu_);
    // Cleared here as well, so the caller sees the engine stopped without waiting for the watcher
    // to catch up.
    if (cmd_ == run) status_ = ProcessStatus{};
  }
  if (!polite) return fail("server did not terminate gracefully, force killed");
  return {};
}

bool Server::IsRunning() const {
  ReaderLock lock(mu_);
  // Both are needed: the crash watcher may write off a process that is still alive, and
  // SetStatus(true) may arrive after the process has ended.
  return status_.Running && aliveLocked();
}

ProcessStatus Server::Status() {
  // A write lock, because reading the status also clears one that still claims a dead process is
  // running.
  WriterLock lock(mu_);
  if (status_.Running && !aliveLocked()) status_ = ProcessStatus{};
  ProcessStatus copy = status_;
  if (copy.Running && ExposureRefused(config_)) {
    // Put only into the copy, so it follows from the configuration at each call and SetStatus
    // cannot lose it.
    copy.Notice = "expose_server is on but no access key is set: the engine listens on 127.0.0.1 only";
  }
  return copy;
}

void Server::SetStatus(bool running, std::string error) {
  WriterLock lock(mu_);
  status_ = ProcessStatus{.Running = running, .Error = std::move(error)};
}

std::string Server::LastOutput() const {
  std::shared_ptr<RingBuffer> output;
  {
    ReaderLock lock(mu_);
    output = stderrBuf_;
  }
  // The lines are joined after mu_ is released; the shared pointer keeps the buffer alive
  // meanwhile.
  return output ? output->String() : std::string();
}

std::string Server::GetSpecType() const {
  return mtpFallbackDisabled_ ? std::string() : config_.SpecType;
}

void Server::SetOnLog(LogCallback callback) {
  WriterLock lock(mu_);
  onLog_ = std::move(callback);
  // The current engine's buffer gets the callback at once; later starts pick it up from onLog_.
  if (stderrBuf_) stderrBuf_->SetOnChange(onLog_);
}

}  // namespace quenlo::engine
