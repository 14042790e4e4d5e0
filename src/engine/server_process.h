// The supervisor of the one llama-server child process. It starts the engine with the command
// line of the launch record, keeps its last output lines, waits until it answers its health
// probe, stops it (politely, then by force, always the whole process group), notices when it
// dies, and — through the crash watcher — restarts it with growing pauses, falling back to a
// start without speculative decoding when the engine dies soon after a start with it.
//
// States: not started (status all empty) → running (Start) → all empty again when the process
// ends (exit watcher), is stopped (Stop), or Status notices a dead process. The crash watcher
// overwrites the status with its own "not running, <why>" states while it restarts.
//
// Thread safety: every member may be called from any thread. Starts and stops take turns (one
// at a time, under `startMu_`); the state lock `mu_` is held only to read or write the state,
// never while the engine is spawned, waited for (its exit, its health answer) or a callback
// runs, so the status and the output stay readable meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/tasks.h"
#include "common/thread_annotations.h"
#include "engine/process_launch.h"
#include "engine/ring_buffer.h"
#include "engine/server_config.h"

namespace quenlo::engine {

class ChildProcess;

// The engine process as its supervisor sees it.
struct ProcessStatus {
  bool Running = false;  // the engine process is up
  std::string Error;     // why it is not, or the last failure
  // Something the user should know while the engine runs normally, such as an exposure to the
  // network that was refused for want of an access key.
  std::string Notice;

  bool operator==(const ProcessStatus&) const = default;
};

// Every wait and pause of the supervisor. The defaults are the product's values; tests shrink
// them so the same logic runs in milliseconds.
struct ServerTiming {
  std::chrono::milliseconds health_probe_timeout{2000};    // one GET /health
  std::chrono::milliseconds ready_poll_interval{500};      // between health probes
  std::chrono::milliseconds stop_grace{3000};              // SIGTERM → SIGKILL
  std::chrono::milliseconds output_drain{500};             // for the last output after an exit
  std::chrono::milliseconds watch_interval{1000};          // crash watcher, while running
  std::chrono::milliseconds first_restart_delay{2000};     // doubled per attempt …
  std::chrono::milliseconds max_restart_delay{60000};      // … up to this
  std::chrono::milliseconds speculative_restart_delay{1000};
  std::chrono::milliseconds speculative_crash_window{120000};  // a death this soon blames it
  std::chrono::milliseconds restart_ready_timeout{60000};
  std::chrono::milliseconds repeated_crash_pause{60000};   // after max_restart_attempts
  int max_restart_attempts = 10;
};

struct ServerOptions {
  ServerTiming timing;
  // Where the running engine is recorded for KillOrphanLlamaServers; empty keeps no record.
  std::filesystem::path engine_record;
  // Also copy the engine's output to this process's standard error.
  bool echo_output = true;
};

class Server {
 public:
  using LogCallback = std::function<void(const std::string& line)>;
  using StatusCallback = std::function<void(const ProcessStatus&)>;

  explicit Server(ServerConfig config, ServerOptions options = {});
  // Stops the engine and waits for the supervisor's own threads. The crash watcher must have
  // returned before (its context ended).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the engine; a running one is stopped first. Fails with "failed to start server: …".
  quenlo::Status Start();
  // Probes GET /health until it answers 200 and the answer comes from the engine started here
  // (it demands its key). Returns at once, with the engine's output, when the process ends
  // meanwhile ("server process exited while waiting for ready"); at the deadline "server did
  // not become ready within 1m0s"; both say so when another program answered on the port; the
  // context's error when it ends.
  quenlo::Status WaitForReady(std::chrono::milliseconds timeout,
                              const Context& ctx = Context::background());
  // SIGTERM to the group, SIGKILL after the grace time ("server did not terminate gracefully,
  // force killed"). No error when nothing runs.
  quenlo::Status Stop();

  bool IsRunning() const;
  ProcessStatus Status();
  // Replaces the whole status by one with only these two fields.
  void SetStatus(bool running, std::string error);
  // The kept output lines joined with "\n"; empty before the first start.
  std::string LastOutput() const;
  // The speculative type of the launch record, or empty once the fallback is on.
  std::string GetSpecType() const;
  // Called with every new output line, from the output reader, with no lock held: it may read
  // this object, and should not block for long (the engine's output waits meanwhile).
  void SetOnLog(LogCallback callback);
  // The crash watcher: runs on the calling thread until `ctx` ends.
  void WatchWithCallback(const Context& ctx, StatusCallback on_status, std::function<void()> on_restart);

  const ServerConfig& Config() const { return config_; }

 private:
  struct Run;

  quenlo::Status stopInternal() REQUIRES(startMu_);
  void watchExit(std::shared_ptr<Run> run);
  bool aliveLocked() const REQUIRES_SHARED(mu_);
  std::shared_ptr<Run> currentRun() const;
  std::string startHint() const;
  bool answersAsStarted(const Context& ctx) const;
  std::string describeBuild(const LaunchCommand& command) const;
  void warnAboutSettings() const;
  // Crash watcher: the pause before the next attempt, switching the fallback on when the
  // engine died soon after a start with speculative decoding.
  std::chrono::milliseconds pauseBeforeRestart(std::chrono::milliseconds delay);

  const ServerConfig config_;
  const ServerOptions options_;

  Mutex startMu_;  // one start or stop at a time
  mutable SharedMutex mu_;
  std::shared_ptr<Run> cmd_ GUARDED_BY(mu_);
  ProcessStatus status_ GUARDED_BY(mu_);
  std::shared_ptr<RingBuffer> stderrBuf_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point lastStartTime_ GUARDED_BY(mu_);
  LogCallback onLog_ GUARDED_BY(mu_);
  std::condition_variable_any runEnded_;  // with mu_: the exit watcher marked a run ended
  std::atomic<bool> mtpFallbackDisabled_{false};
  TaskGroup exitWatchers_;
};

}  // namespace quenlo::engine
