// One running child process started by LaunchInOwnGroup: its output, delivered line by line,
// its end, and signals to its whole process group. The engine supervisor keeps one per start.
//
// Exactly one thread calls Wait() (the supervisor's exit watcher); any thread may call the
// other members. Destroying a child that is still running kills its group first, so no process
// and no zombie is left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/thread_annotations.h"
#include "engine/process_launch.h"

namespace quenlo::engine {

// How a process ended: the raw status of waitpid.
struct ExitState {
  int wait_status = 0;

  bool success() const;
  // "exit status 1", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string describe() const;
};

class ChildProcess {
 public:
  // Complete lines (each ending with "\n", except a last piece flushed at the end of the
  // output), from the reader thread, in the order written.
  using OutputCallback = std::function<void(std::string_view lines)>;

  static Result<std::unique_ptr<ChildProcess>> Spawn(const LaunchCommand& command,
                                                    OutputCallback on_output);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Sends `signal_number` to every process of the group; does nothing once the child has been
  // reaped (its group id may then belong to someone else). True when it was delivered.
  bool SignalGroup(int signal_number);

  // Blocks until the child ends; then kills what is left of its group (model instances the
  // engine started), reaps it and waits up to `output_drain` for its output to close, so that
  // the output is complete when the end is announced.
  ExitState Wait(std::chrono::milliseconds output_drain);

  bool Exited() const;
  // Waits until Wait() has announced the end; true when it did within `timeout`.
  bool WaitExited(std::chrono::milliseconds timeout) const;
  void WaitExited() const;
  std::optional<ExitState> exit_state() const;

 private:
  ChildProcess(pid_t pid, int output_fd, OutputCallback on_output);
  void read_output();

  const pid_t pid_;
  const int output_fd_;
  int wake_fd_ = -1;  // eventfd that stops the reader early (destruction)
  OutputCallback on_output_;
  std::thread reader_;

  mutable Mutex mutex_;
  mutable std::condition_variable changed_;
  bool reaped_ GUARDED_BY(mutex_) = false;
  bool output_closed_ GUARDED_BY(mutex_) = false;
  std::optional<ExitState> exit_ GUARDED_BY(mutex_);  // set when the end is announced
};

}  // namespace quenlo::engine
