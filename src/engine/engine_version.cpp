/*
 * Runs an engine executable with a question as its arguments and turns the printed text into an
 * answer. EngineCommand prepares the launch; EngineVersion, EngineOffersRouter and
 * ListEngineDevices each hand such a command to askEngine, which sets the arguments, collects the
 * output and enforces the time-out. Its errors are passed on as they are, and only the output of a
 * successful run is interpreted.
 */
#include "engine/engine_version.h"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/child_process.h"
#include "engine/server_args.h"

namespace quenlo::engine {
namespace {

constexpr std::chrono::milliseconds kOutputDrain{200};

std::string joinedLines(std::string_view text) {
  std::string joined;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    // The separator is added only once something has been kept, so "a\r\n\nb\n" becomes "a; b"
    // with nothing at either end.
    if (!line.empty()) (joined += joined.empty() ? "" : "; ") += line;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return joined;
}

// Runs the build with these arguments and answers its whole output, failing on a hang or a
// failed exit.
Result<std::string> askEngine(LaunchCommand command, std::vector<std::string> args, std::chrono::milliseconds timeout) {
  // Built before args is moved into the command, because the error messages below still quote it.
  const std::string argument = fmt::format("{}", fmt::join(args, " "));
  command.args = std::move(args);
  std::mutex mutex;
  std::string output;  // guarded by mutex; outlives the child, whose reader writes it
  auto child = ChildProcess::Spawn(command, [&](std::string_view lines) {
    std::lock_guard lock(mutex);
    output += lines;
  });
  if (!child) return wrap(child.error(), fmt::format("run llama-server {}", argument));
  // Wait gets a thread of its own so that this one can give up after `timeout`. The thread borrows
  // `child`, so it has to be joined before the function returns.
  std::thread waiter([&] { (*child)->Wait(kOutputDrain); });
  const bool ended = (*child)->WaitExited(timeout);
  // The kill has to precede the join: with a hung child, Wait might not return and the join would
  // block with it.
  if (!ended) (*child)->SignalGroup(SIGKILL);
  waiter.join();
  if (!ended) return failf("llama-server {} gave no answer within {} ms", argument, timeout.count());
  // Read after the join, when Wait has finished, and only for a child that ended within the
  // time-out.
  const ExitState state = *(*child)->exit_state();
  std::lock_guard lock(mutex);
  if (!state.success()) return failf("llama-server {}: {}: {}", argument, state.describe(), joinedLines(output));
  return output;
}

// "  RPC0: 127.0.0.1:50052 (24104 MiB, 24000 MiB free)" → its parts; none for any other line.
std::optional<EngineDevice> deviceIn(std::string_view line) {
  // For a blank line find_first_not_of gives npos; min turns that into the line's length, so
  // substr yields an empty view instead of throwing.
  line = line.substr(std::min(line.find_first_not_of(' '), line.size()));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  const size_t colon = line.find(": ");
  // Searching from the end keeps parentheses inside the description: "CUDA0: Card (rev 2) (100
  // MiB, 90 MiB free)" gives the description "Card (rev 2)".
  const size_t open = line.rfind(" (");
  if (colon == std::string_view::npos || open == std::string_view::npos || open < colon || !line.ends_with(" MiB free)")) {
    return std::nullopt;
  }
  EngineDevice device{.name = std::string(line.substr(0, colon)),
                      .description = std::string(line.substr(colon + 2, open - colon - 2))};
  const std::string_view memory = line.substr(open + 2);
  const char* end = memory.data() + memory.size();
  auto total = std::from_chars(memory.data(), end, device.totalMiB);
  if (total.ec != std::errc() || !std::string_view(total.ptr, end).starts_with(" MiB, ")) return std::nullopt;
  // Parsing the total stops at the space after its digits, and " MiB, " is 6 characters long, so
  // this starts at the free amount: 24000 in "24104 MiB, 24000 MiB free)".
  auto free = std::from_chars(total.ptr + 6, end, device.freeMiB);
  if (free.ec != std::errc() || std::string_view(free.ptr, end) != " MiB free)") return std::nullopt;
  // A device name is a single word, so prose that happens to end like a device line is turned down
  // here.
  if (device.name.empty() || device.name.find(' ') != std::string::npos) return std::nullopt;
  return device;
}

}  // namespace

LaunchCommand EngineCommand(const std::filesystem::path& executable) {
  ServerConfig config;
  config.ServerPath = executable.string();
  return {executable, {}, BuildServerEnvironment(config, CurrentEnvironment()), ServerWorkingDir(config)};
}

std::vector<EngineDevice> ParseDeviceList(std::string_view output) {
  std::vector<EngineDevice> devices;
  while (!output.empty()) {
    const size_t end = output.find('\n');
    if (auto device = deviceIn(output.substr(0, end))) devices.push_back(std::move(*device));
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return devices;
}

Result<std::vector<EngineDevice>> ListEngineDevices(LaunchCommand command, const std::vector<std::string>& workers,
                                                    std::chrono::milliseconds timeout) {
  std::vector<std::string> args = {"--list-devices"};
  // Workers are joined with commas into one value placed ahead of the question, as in `--rpc
  // a:1,b:2 --list-devices`.
  if (!workers.empty()) args.insert(args.begin(), {"--rpc", fmt::format("{}", fmt::join(workers, ","))});
  auto output = askEngine(std::move(command), std::move(args), timeout);
  if (!output) return std::unexpected(output.error());
  return ParseDeviceList(*output);
}

Result<std::string> EngineVersion(LaunchCommand command, std::chrono::milliseconds timeout) {
  auto output = askEngine(std::move(command), {"--version"}, timeout);
  if (!output) return std::unexpected(output.error());
  return joinedLines(*output);
}

Result<bool> EngineOffersRouter(LaunchCommand command, std::chrono::milliseconds timeout) {
  auto output = askEngine(std::move(command), {"--help"}, timeout);
  if (!output) return std::unexpected(output.error());
  return output->find("--models-preset") != std::string::npos;
}

}  // namespace quenlo::engine
