// One running connection to a tool server, from the handshake to the stop: the transport the
// configuration asks for, `initialize` offering our newest revision (refused when the server
// answers one we do not speak), `notifications/initialized`, the tool list (every page), and
// tool calls. Servers (mcp_servers.h) keeps one per running server.
//
// Threads: any thread may call listTools and callTool, several at a time (rpc_session.h).
// The events come from the transport's threads and must not block on the connection's
// requests (a list change is handed to another thread by the receiver).
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "mcp/mcp_servers.h"
#include "mcp/rpc_session.h"

namespace quenlo::mcp {

// Newest first; the first is offered.
inline constexpr std::array<std::string_view, 4> kSupportedRevisions{"2025-11-25", "2025-06-18", "2025-03-26",
                                                                     "2024-11-05"};

struct ConnectionEvents {
  std::function<void(const std::string& line)> onLog;  // stdio: a line of the server's stderr
  std::function<void()> onToolsChanged;                // notifications/tools/list_changed
  std::function<void(const Error& reason)> onClosed;   // the connection ended unexpectedly
  std::function<void(int group)> onProcessStarted;     // stdio: the server's process group exists
};

struct ConnectionLimits {
  std::filesystem::path defaultCwd;  // for a stdio server without cwd
  size_t maxMessageBytes = 16 << 20;
};

class ServerConnection {
 public:
  // Connects and shakes hands; kServerFailed (with the reason) or kProtocolError when it fails.
  static Result<std::unique_ptr<ServerConnection>> Open(const Context& ctx, const ServerConfig& config,
                                                        ConnectionEvents events, const ConnectionLimits& limits);
  ~ServerConnection();

  const std::string& protocolVersion() const { return protocolVersion_; }
  // Every tool, following the pages.
  Result<std::vector<ToolInfo>> listTools(const Context& ctx);
  // kToolRefused with the server's message for an error answer.
  Result<CallResult> callTool(const Context& ctx, const std::string& tool, const nlohmann::json& arguments);
  // Ends the session (stdio: the stop sequence; HTTP: DELETE of the session).
  void close();
  int processGroup() const;
  // Why the connection ended, once it has.
  std::optional<Error> failure() const { return session_.failure(); }

 private:
  ServerConnection(std::unique_ptr<Transport> transport, ConnectionEvents events);
  Status handshake(const Context& ctx);

  ConnectionEvents events_;
  RpcSession session_;
  std::string protocolVersion_;
};

}  // namespace quenlo::mcp
