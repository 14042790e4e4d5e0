// A tool server as a child process speaking one JSON message per line on its standard input
// and output; its standard error is its log. The process runs in a process group of its own
// with the parent-death signal set (engine/process_launch.h), so a stop or a death reaches the
// programs it started too (npx → node).
//
// Stop: standard input closed (a server ends at its end), a short wait, SIGTERM to the group,
// SIGKILL. A message line longer than the limit, or one that is not JSON-RPC, ends the server:
// it is broken, and its calls fail at once rather than wait.
//
// Threads: `reader_` reads standard output and error (and calls onMessage, onLog); `writer_`
// writes the queued messages, so send() never blocks on a server that does not read; `waiter_`
// waits for the process's end, kills what is left of its group, reaps it and calls onClosed.
// `mu_` guards the queue and the end state; no handler runs with it held.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"
#include "mcp/transport.h"

namespace quenlo::mcp {

struct StdioCommand {
  std::string program;                          // a path, or a name looked up on PATH
  std::vector<std::string> args;
  std::map<std::string, std::string> env;       // added to this process's environment
  std::filesystem::path cwd;                    // where it runs
};

struct StdioLimits {
  size_t maxMessageBytes = 16 << 20;
  std::chrono::milliseconds stopGrace{1000};  // after the input closed, and after SIGTERM
  std::function<void(const std::string& line)> onLog;
};

// The program `program` names: itself when it holds a slash (relative to `cwd`), else the
// first executable file of that name on `pathVariable`. kServerFailed when there is none.
Result<std::filesystem::path> FindProgram(const std::string& program, const std::string& pathVariable,
                                          const std::filesystem::path& cwd);

class StdioTransport : public Transport {
 public:
  StdioTransport(StdioCommand command, StdioLimits limits);
  ~StdioTransport() override;

  Status open(const Context& ctx, Handlers handlers) override;
  Status send(const Context& ctx, const nlohmann::json& message) override;
  void close() override;
  int processGroup() const override { return pid_; }

 private:
  void readOutput();
  void writeInput();
  void waitForExit();
  void takeOutput(std::string& held, bool isError, bool ended);
  void deliverLine(std::string_view line);
  void brokenOutput(const Error& reason);
  bool reportClosed(const Error& reason);  // false when an end was reported already or is expected
  bool waitExitedFor(std::chrono::milliseconds timeout);
  void signalGroup(int signalNumber);

  const StdioCommand command_;
  const StdioLimits limits_;
  Handlers handlers_;
  pid_t pid_ = -1;
  int inputFd_ = -1;
  int outputFd_ = -1;
  int errorFd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the reader and the writer early

  Mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> queue_ GUARDED_BY(mu_);  // lines waiting for the writer
  bool closing_ GUARDED_BY(mu_) = false;           // close() began: ends are expected, not reported
  bool closedReported_ GUARDED_BY(mu_) = false;
  bool outputEnded_ GUARDED_BY(mu_) = false;
  bool reaped_ GUARDED_BY(mu_) = false;
  std::string lastErrorLine_ GUARDED_BY(mu_);     // named with an unexpected end

  std::thread reader_;
  std::thread writer_;
  std::thread waiter_;
};

}  // namespace quenlo::mcp
