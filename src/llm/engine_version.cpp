/*
 * Runs a llama-server build for one short question and turns what it printed into an answer. Both
 * public functions go through askEngine, which spawns the child, collects its output in a callback
 * and gives up at the time-out. One returns the text as a single line, the other searches it for a
 * flag; a failed run reaches both as an error.
 */
#include "llm/engine_version.h"

#include <signal.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "llm/child_process.h"

namespace quenlo::llm {
namespace {

constexpr std::chrono::milliseconds kOutputDrain{200};

std::string joinedLines(std::string_view text) {
  std::string joined;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    // The separator is chosen before the line is appended, so none leads the text: "a \r\n\nb"
    // becomes "a; b".
    if (!line.empty()) (joined += joined.empty() ? "" : "; ") += line;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return joined;
}

// Runs the build with one argument and answers its whole output, failing on a hang or a
// failed exit.
Result<std::string> askEngine(LaunchCommand command, std::string_view argument, std::chrono::milliseconds timeout) {
  command.args = {std::string(argument)};
  std::mutex mutex;
  std::string output;  // guarded by mutex; outlives the child, whose reader writes it
  auto child = ChildProcess::Spawn(command, [&](std::string_view lines) {
    std::lock_guard lock(mutex);
    output += lines;
  });
  if (!child) return wrap(child.error(), fmt::format("run llama-server {}", argument));
  std::thread waiter([&] { (*child)->Wait(kOutputDrain); });
  const bool ended = (*child)->WaitExited(timeout);
  // The kill comes before the join: the waiter is still waiting for the child, and a hung one
  // would hold up the join.
  if (!ended) (*child)->SignalGroup(SIGKILL);
  waiter.join();
  if (!ended) return failf("llama-server {} gave no answer within {} ms", argument, timeout.count());
  // The dereference needs a state to be there, so it stays behind both the join and the time-out
  // return.
  const ExitState state = *(*child)->exit_state();
  std::lock_guard lock(mutex);
  if (!state.success()) return failf("llama-server {}: {}: {}", argument, state.describe(), joinedLines(output));
  return output;
}

}  // namespace

Result<std::string> EngineVersion(LaunchCommand command, std::chrono::milliseconds timeout) {
  auto output = askEngine(std::move(command), "--version", timeout);
  if (!output) return std::unexpected(output.error());
  return joinedLines(*output);
}

Result<bool> EngineOffersRouter(LaunchCommand command, std::chrono::milliseconds timeout) {
  auto output = askEngine(std::move(command), "--help", timeout);
  if (!output) return std::unexpected(output.error());
  return output->find("--models-preset") != std::string::npos;
}

}  // namespace quenlo::llm
