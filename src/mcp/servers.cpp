// The supervisor of the configured servers: their table, starts in the background, deaths,
// restarts, and tool calls. See mcp_servers.h for the states and the threads.
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "common/scope_exit.h"
#include "mcp/leftover_servers.h"
#include "mcp/mcp_servers.h"
#include "mcp/server_connection.h"

namespace quenlo::mcp {

// A row of the table, read and changed under mu_. Work done without the lock (a start, a listing,
// an event) remembers the name and the generation and checks both again before it stores its
// outcome.
struct ServerEntry {
  ServerConfig config;
  ServerState state = ServerState::stopped;
  std::string error;
  Error failure;  // the error behind `error`, with its kind
  std::vector<ToolInfo> tools;
  std::string protocolVersion;
  // Counts the starts that calls made after a failure; a good start does not reset it, restart()
  // does.
  int restarts = 0;
  uint64_t generation = 0;  // of the start under way or the running connection
  // Set by finishStart, empty while starting. A call holds its own copy, so the object outlives
  // its removal from the entry until the call returns.
  std::shared_ptr<ServerConnection> connection;
  Context startCtx = Context::background();  // cancelled when the start under way is abandoned
  int processGroup = 0;
  bool relistAfterStart = false;  // the tools changed while starting
};

namespace {

// Indexed by the value of ServerState, so the order must follow the enumerators.
std::string_view kStateNames[] = {"stopped", "starting", "ready", "failed"};

ServerStatus statusOf(const ServerEntry& entry) {
  return {entry.config.name, entry.state, entry.error, entry.tools, entry.protocolVersion, entry.restarts};
}

// Whether a change of configuration needs the server started again: the tool lists and when
// it starts do not.
bool sameLaunch(const ServerConfig& a, const ServerConfig& b) {
  // A new field that affects the launch has to be compared here too, or a change to it leaves the
  // old process running. Switching `enabled` off replaces the entry, which is what stops the
  // server.
  return a.enabled == b.enabled && a.command == b.command && a.args == b.args && a.env == b.env && a.cwd == b.cwd &&
         a.url == b.url && a.headers == b.headers;
}

Error serverError(const std::string& name, const Error& error) {
  return error.wrap(fmt::format("MCP 服务 \"{}\"", name));
}

}  // namespace

std::string_view stateName(ServerState state) { return kStateNames[static_cast<int>(state)]; }

// recordFile_ is built from options_ because the parameter has been moved from, so options_ must
// be declared before it.
Servers::Servers(ServersOptions options)
    : options_(std::move(options)), recordFile_(options_.appDir / "data" / "mcp-servers.json") {
  KillLeftoverServers(recordFile_);
}

// closing_ comes first so that no new start or event begins while stopAll detaches the
// connections. Events already inside may still launch tasks, so their count must reach zero before
// tasks_.wait().
Servers::~Servers() {
  {
    MutexLock lock(mu_);
    closing_ = true;
  }
  stopAll();
  {
    MutexLock lock(mu_);
    while (callbacksInFlight_ > 0) changed_.wait(lock.native());
  }
  tasks_.wait();
}

// Test and count share one lock: either the event sees closing_ and stays out, or the destructor
// sees the count and waits.
bool Servers::enterCallback() {
  MutexLock lock(mu_);
  if (closing_) return false;
  ++callbacksInFlight_;
  return true;
}

void Servers::leaveCallback() {
  MutexLock lock(mu_);
  --callbacksInFlight_;
  changed_.notify_all();
}

// Wraps an event handler that captures `this`: it is counted while it runs and dropped once
// closing_ is set. The scope guard gives the count back on an exception too; otherwise the
// destructor would wait forever.
template <typename F>
auto Servers::guarded(F callback) {
  return [this, callback = std::move(callback)](auto&&... args) {
    if (!enterCallback()) return;
    ScopeExit leave([this] { leaveCallback(); });
    callback(std::forward<decltype(args)>(args)...);
  };
}

// Builds the new table beside the old one and swaps it in under one lock. An entry with unchanged
// launch settings moves over with its connection, tools and generation; what is left in entries_
// is detached. With a and b running and a new list of a (other arguments) and c, fresh entries are
// made for a and c, and the old a and b are both stopped.
void Servers::configure(std::vector<ServerConfig> servers) {
  std::vector<std::shared_ptr<ServerConnection>> stopping;
  std::vector<std::string> changed;
  {
    MutexLock lock(mu_);
    std::map<std::string, std::unique_ptr<ServerEntry>> kept;
    order_.clear();
    for (auto& config : servers) {
      order_.push_back(config.name);
      auto found = entries_.find(config.name);
      if (found != entries_.end() && sameLaunch(found->second->config, config)) {
        found->second->config = std::move(config);
        kept[found->first] = std::move(found->second);
        entries_.erase(found);
        continue;
      }
      auto entry = std::make_unique<ServerEntry>();
      entry->config = std::move(config);
      changed.push_back(entry->config.name);
      if (entry->config.enabled && entry->config.startOnLaunch && !closing_) startLocked(*entry);
      kept[entry->config.name] = std::move(entry);
    }
    for (auto& [name, entry] : entries_) {  // removed or replaced
      if (auto connection = detachLocked(*entry)) stopping.push_back(std::move(connection));
    }
    entries_ = std::move(kept);
    changed_.notify_all();
  }
  // Closing may take the server's grace periods, so tasks do it without mu_. A replacement can
  // therefore be starting while its predecessor is still ending.
  for (auto& connection : stopping) closeInBackground(std::move(connection));
  saveRecord();
  notify(changed);
}

std::vector<ServerConfig> Servers::configuration() const {
  MutexLock lock(mu_);
  std::vector<ServerConfig> servers;
  for (const auto& name : order_) servers.push_back(entries_.at(name)->config);
  return servers;
}

std::vector<ServerStatus> Servers::statuses() const {
  MutexLock lock(mu_);
  std::vector<ServerStatus> statuses;
  for (const auto& name : order_) statuses.push_back(statusOf(*entries_.at(name)));
  return statuses;
}

std::vector<int> Servers::processGroups() const {
  MutexLock lock(mu_);
  std::vector<int> groups;
  for (const auto& [name, entry] : entries_) {
    if (entry->processGroup > 0) groups.push_back(entry->processGroup);
  }
  return groups;
}

void Servers::restart(const std::string& name) {
  std::shared_ptr<ServerConnection> old;
  {
    MutexLock lock(mu_);
    auto found = entries_.find(name);
    if (found == entries_.end() || closing_) return;
    ServerEntry& entry = *found->second;
    old = detachLocked(entry);
    entry.restarts = 0;
    if (entry.config.enabled) startLocked(entry);
    changed_.notify_all();
  }
  if (old) closeInBackground(std::move(old));
  saveRecord();
  notify({name});
}

// Returns after the closes are done, unlike configure and restart. The entries stay in the table,
// and unless closing_ is set a later call can start them again.
void Servers::stopAll() {
  std::vector<std::shared_ptr<ServerConnection>> stopping;
  std::vector<std::string> names;
  {
    MutexLock lock(mu_);
    for (auto& [name, entry] : entries_) {
      if (entry->state == ServerState::stopped && !entry->connection) continue;
      if (auto connection = detachLocked(*entry)) stopping.push_back(std::move(connection));
      names.push_back(name);
    }
    changed_.notify_all();
  }
  closeAll(std::move(stopping));
  saveRecord();
  notify(names);
}

// Stops what the entry runs or is starting; the entry is left stopped.
std::shared_ptr<ServerConnection> Servers::detachLocked(ServerEntry& entry) {
  // Cancelling only lets a start under way give up early. The tools and protocol version keep
  // their last values. The caller closes the returned connection, null when there was none, after
  // releasing mu_.
  entry.startCtx.cancel();
  entry.generation = nextGeneration_++;  // a start under way finds itself stale
  entry.state = ServerState::stopped;
  entry.error.clear();
  entry.processGroup = 0;
  return std::move(entry.connection);
}

void Servers::startLocked(ServerEntry& entry) {
  entry.generation = nextGeneration_++;
  entry.state = ServerState::starting;
  entry.error.clear();
  entry.startCtx = Context::background().with_cancel();
  // The task gets copies, because configure may destroy the entry while the start runs.
  tasks_.launch("mcp start " + entry.config.name,
                [this, name = entry.config.name, generation = entry.generation, config = entry.config,
                 ctx = entry.startCtx] { runStart(name, generation, config, ctx); });
}

void Servers::runStart(const std::string& name, uint64_t generation, const ServerConfig& config, const Context& ctx) {
  notify({name});
  // One timeout covers the handshake and the tool list together.
  const Context startCtx = ctx.with_timeout(options_.startTimeout);
  ConnectionEvents events{
      .onLog = guarded([this, name](const std::string& line) {
        if (options_.onLog) options_.onLog(name, line);
      }),
      .onToolsChanged = guarded([this, name, generation] {
        tasks_.launch("mcp tools " + name, [this, name, generation] { refreshTools(name, generation); });
      }),
      .onClosed = guarded([this, name, generation](const Error& reason) { connectionLost(name, generation, reason); }),
      .onProcessStarted = guarded([this, name, generation](int group) { processStarted(name, generation, group); })};
  auto opened = ServerConnection::Open(startCtx, config, std::move(events),
                                       {.defaultCwd = options_.appDir, .maxMessageBytes = options_.maxMessageBytes});
  std::shared_ptr<ServerConnection> connection;
  Result<std::vector<ToolInfo>> tools = std::unexpected(Error());
  if (opened) {
    connection = std::move(*opened);
    tools = connection->listTools(startCtx);
  } else {
    tools = std::unexpected(opened.error());
  }
  // Only the start's own timeout is reworded; ctx is done when the start was abandoned. A
  // startTimeout of 1500 ms reads "within 1.5 s".
  if (!tools && tools.error().is(kDeadlineExceeded) && !ctx.done()) {
    tools = std::unexpected(Error(fmt::format("did not start within {} s", options_.startTimeout.count() / 1000.0),
                                  &kServerFailed));
  }
  if (!tools) log::warn("[mcp] a server did not start", {{"server", name}, {"error", tools.error()}});
  if (!finishStart(name, generation, connection, std::move(tools)) && connection) connection->close();
  saveRecord();
  notify({name});
}

// Puts the outcome of a start into the table; false when the start was abandoned meanwhile or
// failed, so that the caller ends the connection.
bool Servers::finishStart(const std::string& name, uint64_t generation, std::shared_ptr<ServerConnection> connection,
                          Result<std::vector<ToolInfo>> tools) {
  bool relist = false;
  {
    MutexLock lock(mu_);
    auto found = entries_.find(name);
    if (found == entries_.end() || found->second->generation != generation) return false;
    ServerEntry& entry = *found->second;
    // connectionLost ignores a server that is still starting, so a death between the tool list and
    // this lock has to be picked up here, or a dead connection would be stored as ready. A loss
    // reported later waits for mu_ and then finds the state ready.
    if (tools && connection->failure()) tools = std::unexpected(*connection->failure());  // died just now
    if (!tools) {
      entry.state = ServerState::failed;
      entry.failure = tools.error();
      entry.error = entry.failure.message();
      entry.processGroup = 0;
    } else {
      entry.state = ServerState::ready;
      entry.tools = std::move(*tools);
      entry.protocolVersion = connection->protocolVersion();
      entry.connection = connection;
      relist = std::exchange(entry.relistAfterStart, false);
    }
    changed_.notify_all();
    if (closing_) return false;
  }
  if (relist) tasks_.launch("mcp tools " + name, [this, name, generation] { refreshTools(name, generation); });
  return tools.has_value();
}

// Arrives while Open is still at work. The record is written at once, so that a program dying
// during the start leaves the group on file for the KillLeftoverServers of the next run.
void Servers::processStarted(const std::string& name, uint64_t generation, int group) {
  {
    MutexLock lock(mu_);
    auto found = entries_.find(name);
    if (found == entries_.end() || found->second->generation != generation) return;
    found->second->processGroup = group;
  }
  saveRecord();
}

// Marks a ready server failed without starting it again; the next call does that in
// readyConnection. The generation stays, so a call still waiting for this very start gets this
// failure as its answer.
void Servers::connectionLost(const std::string& name, uint64_t generation, const Error& reason) {
  std::shared_ptr<ServerConnection> lost;
  {
    MutexLock lock(mu_);
    auto found = entries_.find(name);
    if (found == entries_.end() || found->second->generation != generation) return;
    ServerEntry& entry = *found->second;
    if (entry.state != ServerState::ready) return;  // a start under way fails by itself
    entry.state = ServerState::failed;
    entry.failure = reason;
    entry.error = reason.message();
    entry.processGroup = 0;
    lost = std::move(entry.connection);
    changed_.notify_all();
  }
  log::warn("[mcp] a server ended", {{"server", name}, {"error", reason}});
  // This runs on the connection's own thread, which its close would wait for.
  if (lost) closeInBackground(std::move(lost));
  saveRecord();
  notify({name});
}

// The listing runs without mu_, so name and generation are checked both before and after it. When
// it fails, the earlier tools stay.
void Servers::refreshTools(const std::string& name, uint64_t generation) {
  std::shared_ptr<ServerConnection> connection;
  {
    MutexLock lock(mu_);
    auto found = entries_.find(name);
    if (found == entries_.end() || found->second->generation != generation) return;
    if (found->second->state == ServerState::starting) {
      // The connection is not in the table yet; finishStart takes the flag and launches this
      // again.
      found->second->relistAfterStart = true;
      return;
    }
    connection = found->second->connection;
  }
  if (!connection) return;
  auto tools = connection->listTools(Context::background().with_timeout(options_.startTimeout));
  if (!tools) {
    log::warn("[mcp] could not list the tools again", {{"server", name}, {"error", tools.error()}});
    return;
  }
  {
    MutexLock lock(mu_);
    auto found = entries_.find(name);
    if (found == entries_.end() || found->second->generation != generation) return;
    found->second->tools = std::move(*tools);
  }
  notify({name});
}

// Waits until the server is ready, starting it when it is stopped or failed. Each round looks the
// entry up anew, since the wait releases mu_ and configure may have replaced it meanwhile.
Result<std::shared_ptr<ServerConnection>> Servers::readyConnection(const Context& ctx, const std::string& name) {
  // Cancelling ctx does not by itself wake changed_. Taking mu_ keeps the wake-up from falling
  // between the ctx.err() check and the wait. The registration is declared before the lock, so it
  // ends after mu_ is released.
  auto woken = ctx.on_cancel([this] {
    MutexLock lock(mu_);
    changed_.notify_all();
  });
  // The 5 extra seconds let the start's own timeout fire first and give its reason. With a
  // startTimeout of 30 s the wait lasts up to 35 s, or 10 s when ctx has only 10 left.
  const auto startDeadline = std::chrono::steady_clock::now() + options_.startTimeout + std::chrono::seconds(5);
  const auto deadline = std::min(startDeadline, ctx.deadline().value_or(startDeadline));
  uint64_t awaited = 0;  // the start this call waits for: its failure is the call's
  MutexLock lock(mu_);
  for (;;) {
    auto found = entries_.find(name);
    if (found == entries_.end()) return std::unexpected(Error(fmt::format("{}: {}", kUnknownServer.name, name), &kUnknownServer));
    ServerEntry& entry = *found->second;
    if (!entry.config.enabled) return std::unexpected(serverError(name, Error("已停用", &kServerFailed)));
    if (entry.state == ServerState::ready) return entry.connection;
    // Only the failure of the awaited start ends the call; an older one leads to a new start. If
    // generation 7 had failed before the call, the call starts 8 and waits for it, and returns the
    // error if 8 fails as well.
    if (entry.state == ServerState::failed && entry.generation == awaited) {
      return std::unexpected(serverError(name, entry.failure));
    }
    if (closing_) return std::unexpected(serverError(name, Error("the program is ending", &kServerFailed)));
    if (entry.state == ServerState::stopped || entry.state == ServerState::failed) {
      if (entry.state == ServerState::failed) {
        // With maxRestarts at 3, failures found at counts 0, 1 and 2 each start the server again;
        // at 3 the call is refused. Starting a stopped server costs nothing.
        if (entry.restarts >= options_.maxRestarts) {
          return std::unexpected(serverError(
              name, Error(fmt::format("{} (started again {} times; restart it to try once more)", entry.error,
                                      entry.restarts),
                          entry.failure.kind())));
        }
        ++entry.restarts;
      }
      startLocked(entry);
    }
    awaited = entry.generation;
    if (auto err = ctx.err()) return std::unexpected(*err);
    if (changed_.wait_until(lock.native(), deadline) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      // ctx may have set the deadline, in which case its own error is the answer rather than a
      // slow start.
      if (auto err = ctx.err()) return std::unexpected(*err);
      return std::unexpected(serverError(name, Error("did not start in time", &kServerFailed)));
    }
  }
}

Result<CallResult> Servers::call(const Context& ctx, const std::string& server, const std::string& tool,
                                 const nlohmann::json& arguments) {
  auto connection = readyConnection(ctx, server);
  if (!connection) {
    notify({server});
    return std::unexpected(connection.error());
  }
  // Waiting for a start does not use up the tool's time: this timeout begins once the server is
  // ready.
  const Context callCtx = ctx.with_timeout(options_.callTimeout);
  auto result = (*connection)->callTool(callCtx, tool, arguments);
  if (result) return result;
  if (result.error().is(kDeadlineExceeded) && !ctx.done()) {
    return std::unexpected(serverError(
        server, Error(fmt::format("{}: {} 没有在 {} 秒内回答", kCallTimeout.name, tool, options_.callTimeout.count() / 1000.0),
                      &kCallTimeout)));
  }
  // The caller's own cancel or deadline is passed on without the server's name, as the server is
  // not its cause.
  if (result.error().is(kCanceled) || result.error().is(kDeadlineExceeded)) return std::unexpected(result.error());
  return std::unexpected(serverError(server, result.error()));
}

void Servers::closeInBackground(std::shared_ptr<ServerConnection> connection) {
  tasks_.launch("mcp stop", [connection = std::move(connection)] { connection->close(); });
}

// Stops them side by side: each may take its grace periods.
void Servers::closeAll(std::vector<std::shared_ptr<ServerConnection>> connections) {
  // The total is about the slowest close, not the sum. Each thread must be joined, since
  // destroying a joinable one ends the program.
  std::vector<std::thread> stoppers;
  for (auto& connection : connections) {
    stoppers.emplace_back([connection = std::move(connection)] { connection->close(); });
  }
  for (auto& stopper : stoppers) stopper.join();
}

// Reports the state found now, which may be newer than the change that led here; a name no longer
// in the table is skipped. mu_ is released before onChange runs, so the handler can call back into
// this object.
void Servers::notify(const std::vector<std::string>& names) {
  if (!options_.onChange) return;
  for (const auto& name : names) {
    std::optional<ServerStatus> status;
    {
      MutexLock lock(mu_);
      auto found = entries_.find(name);
      if (found != entries_.end()) status = statusOf(*found->second);
    }
    if (status) options_.onChange(*status);
  }
}

// The list and its version are taken together under mu_, but the file is written under recordMu_
// alone, so a slow disk does not hold up the table. If one thread takes version 5 and another
// takes 6 and writes first, the first finds 5 < 6 and drops its older list.
void Servers::saveRecord() {
  std::vector<pid_t> groups;
  uint64_t version = 0;
  {
    MutexLock lock(mu_);
    for (const auto& [name, entry] : entries_) {
      if (entry->processGroup > 0) groups.push_back(entry->processGroup);
    }
    version = ++recordVersion_;
  }
  MutexLock lock(recordMu_);
  if (version < writtenRecordVersion_) return;  // a newer state was written already
  writtenRecordVersion_ = version;
  if (auto written = RecordServerGroups(recordFile_, groups); !written) {
    log::warn("[mcp] could not record the running servers", {{"error", written.error()}});
  }
}

}  // namespace quenlo::mcp
