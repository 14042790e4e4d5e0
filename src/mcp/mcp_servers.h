// The tool servers the user configured (Model Context Protocol), as the chat sees them: their
// configuration in the form other clients use and in our own stored form, their states and
// tools, and calls to their tools. Servers run over stdio (a child process in a group of its
// own) or streamable HTTP; the protocol itself lives in server_connection.h and below.
//
// Each server is in one of the states of ServerState: stopped → starting → ready, or failed
// with the reason (a start that did not succeed, a process that died, an answer that could not
// be read). A failed server is started again by the next call, at most maxRestarts times; then
// it stays failed until restart().
//
// Threads: every member may be called from any thread. Starts, background stops and tool list
// refreshes run as tasks of the object's own TaskGroup; each stdio server has a reader thread
// (stdout and stderr) and an exit waiter (stdio_transport.h). One lock (`mu_`) guards the
// table of servers; it is held only to read or change that table, never across a start, a
// stop, a request or a callback. `onChange` and `onLog` are called without it, from whichever
// thread saw the change (a task, a caller of call(), a server's reader).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/tasks.h"
#include "common/thread_annotations.h"

namespace quenlo::mcp {

inline constexpr ErrorKind kServerFailed{"MCP 服务未能启动"};     // start failed / died, with reason in the message
inline constexpr ErrorKind kCallTimeout{"工具调用超时"};
inline constexpr ErrorKind kUnknownServer{"没有这个 MCP 服务"};
inline constexpr ErrorKind kProtocolError{"MCP 服务的回答无法读取"}; // non-JSON, oversized, malformed
inline constexpr ErrorKind kToolRefused{"MCP 服务拒绝了这次调用"};   // a JSON-RPC error answer to tools/call
inline constexpr ErrorKind kBadConfig{"MCP 服务配置有误"};          // ParseClientConfig / FromStoredJSON

struct ServerConfig {
  std::string name;                                  // unique, as the user named it
  bool enabled = true;
  bool startOnLaunch = true;                         // false: started at the first call
  std::string command;                               // stdio: the program (looked up on PATH)
  std::vector<std::string> args;
  std::map<std::string, std::string> env;            // added to this process's environment
  std::string cwd;                                   // empty: the application folder's
  std::string url;                                   // streamable HTTP instead of stdio when set
  std::map<std::string, std::string> headers;        // sent with every HTTP request
  std::set<std::string> disabledTools;
  std::set<std::string> alwaysAllowedTools;
  bool isHttp() const { return !url.empty(); }
  bool operator==(const ServerConfig&) const = default;
};

// The form other MCP clients use: {"mcpServers": {name: {command, args, env, cwd?} | {url, headers}}}.
// Errors (kBadConfig) name the server and member that is wrong.
Result<std::vector<ServerConfig>> ParseClientConfig(std::string_view json);
std::string WriteClientConfig(const std::vector<ServerConfig>& servers, bool maskSecrets);  // env and header values as "***" when masked
// The program's own stored form (everything in ServerConfig) and back.
nlohmann::json ToStoredJSON(const std::vector<ServerConfig>& servers);
Result<std::vector<ServerConfig>> FromStoredJSON(const nlohmann::json& stored);

struct ToolInfo { std::string name, title, description; nlohmann::json inputSchema; };
enum class ServerState { stopped, starting, ready, failed };
std::string_view stateName(ServerState);  // "stopped" "starting" "ready" "failed"
struct ServerStatus { std::string name; ServerState state = ServerState::stopped; std::string error; std::vector<ToolInfo> tools; std::string protocolVersion; int restarts = 0; };

// A "resource" item keeps its resource's uri, text (or blob in `data`) and mimeType; a
// "resource_link" its uri and, in `text`, its name.
struct ContentItem { std::string type; std::string text; std::string data; std::string mimeType; std::string uri; };
struct CallResult { std::vector<ContentItem> content; bool isError = false; nlohmann::json structuredContent; };

struct ServersOptions {
  std::filesystem::path appDir;                       // default working folder; leftover record file under appDir/data/
  std::chrono::milliseconds startTimeout{30000};      // process start + initialize + first tools/list
  std::chrono::milliseconds callTimeout{120000};
  int maxRestarts = 3;                                // a server that died is started again at the next use, at most this often
  size_t maxMessageBytes = 16 << 20;
  std::function<void(const ServerStatus&)> onChange;  // state or tool list changed; called without any lock held
  std::function<void(const std::string& server, const std::string& line)> onLog;  // the server's stderr lines
};

class ServerConnection;
struct ServerEntry;

class Servers {
 public:
  explicit Servers(ServersOptions options);
  ~Servers();                                           // stops every server, joins every thread
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;

  void configure(std::vector<ServerConfig> servers);    // removed/changed ones stopped; new enabled+startOnLaunch started in the background
  std::vector<ServerConfig> configuration() const;
  std::vector<ServerStatus> statuses() const;
  void restart(const std::string& name);                // in the background; resets the restart count
  // Calls a tool, starting the server first if needed. Cancelling ctx (the user's stop) sends
  // notifications/cancelled and returns at once with kCanceled. callTimeout → kCallTimeout.
  Result<CallResult> call(const Context& ctx, const std::string& server, const std::string& tool, const nlohmann::json& arguments);
  void stopAll();

  // The process group ids of the stdio servers running now (for checks from outside).
  std::vector<int> processGroups() const;

 private:
  Result<std::shared_ptr<ServerConnection>> readyConnection(const Context& ctx, const std::string& name);
  void startLocked(ServerEntry& entry) REQUIRES(mu_);
  void runStart(const std::string& name, uint64_t generation, const ServerConfig& config, const Context& ctx);
  bool finishStart(const std::string& name, uint64_t generation, std::shared_ptr<ServerConnection> connection,
                   Result<std::vector<ToolInfo>> tools);
  void processStarted(const std::string& name, uint64_t generation, int group);
  void connectionLost(const std::string& name, uint64_t generation, const Error& reason);
  void refreshTools(const std::string& name, uint64_t generation);
  std::shared_ptr<ServerConnection> detachLocked(ServerEntry& entry) REQUIRES(mu_);
  void closeInBackground(std::shared_ptr<ServerConnection> connection);
  static void closeAll(std::vector<std::shared_ptr<ServerConnection>> connections);
  void notify(const std::vector<std::string>& names);
  void saveRecord();
  // A connection's threads call back into this object; each callback runs between these two,
  // and none starts once the destructor runs, which waits for those under way. Without it a
  // server lost just as the object goes could launch its close into a task group already gone.
  bool enterCallback();
  void leaveCallback();
  template <typename F>
  auto guarded(F callback);

  ServersOptions options_;
  std::filesystem::path recordFile_;
  mutable Mutex mu_;
  std::condition_variable changed_;  // a state of the table changed
  std::map<std::string, std::unique_ptr<ServerEntry>> entries_ GUARDED_BY(mu_);
  std::vector<std::string> order_ GUARDED_BY(mu_);  // the names as configured
  uint64_t recordVersion_ GUARDED_BY(mu_) = 0;
  Mutex recordMu_;  // one write of the record file at a time, the newest last
  uint64_t writtenRecordVersion_ GUARDED_BY(recordMu_) = 0;
  uint64_t nextGeneration_ GUARDED_BY(mu_) = 1;
  bool closing_ GUARDED_BY(mu_) = false;  // the destructor runs: nothing starts any more
  int callbacksInFlight_ GUARDED_BY(mu_) = 0;
  TaskGroup tasks_;  // last: its tasks use everything above
};

// Whether `arguments` fit the tool's input schema (object, required members, member types
// string/number/integer/boolean/array/object/null, enum); the reason when not, in words the model can act on.
Status CheckArguments(const nlohmann::json& schema, const nlohmann::json& arguments);

}  // namespace quenlo::mcp
