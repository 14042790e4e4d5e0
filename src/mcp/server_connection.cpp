/*
 * Opens one tool server and speaks the MCP requests to it. Open() picks the transport from the
 * configuration and runs the handshake, and a connection is handed out only once that has
 * succeeded; listTools() and callTool() are then plain requests on the session. What the session
 * reports on its own, a changed tool list or a lost connection, goes out through events_. Failures
 * are put into the error kinds the callers tell apart.
 */
#include "mcp/server_connection.h"

#include <algorithm>

#include "mcp/http_transport.h"
#include "mcp/stdio_transport.h"
#include "mcp/tool_messages.h"

namespace quenlo::mcp {
namespace {

using nlohmann::json;

// A server that pages its tool list forever is broken, not large.
constexpr int kMaxToolPages = 100;

constexpr std::string_view kClientName = "Quenlo";
constexpr std::string_view kClientVersion = "1.0";

// onLog is copied out of `events`, so Open() must call this before it moves the events into the
// connection. An empty cwd falls back to the default folder from the limits.
std::unique_ptr<Transport> makeTransport(const ServerConfig& config, ConnectionEvents& events,
                                         const ConnectionLimits& limits) {
  if (config.isHttp()) {
    return std::make_unique<HttpTransport>(HttpEndpoint{config.url, config.headers}, limits.maxMessageBytes);
  }
  StdioCommand command{config.command, config.args, config.env,
                       config.cwd.empty() ? limits.defaultCwd : std::filesystem::path(config.cwd)};
  return std::make_unique<StdioTransport>(std::move(command),
                                          StdioLimits{.maxMessageBytes = limits.maxMessageBytes, .onLog = events.onLog});
}

// The listed kinds pass unchanged so that callers can still tell a cancellation or a passed
// deadline from a broken server. Others, such as kErrorAnswer, become kServerFailed with their
// message kept.
Error asStartFailure(const Error& error) {
  if (error.is(kServerFailed) || error.is(kProtocolError) || error.is(kCanceled) || error.is(kDeadlineExceeded)) {
    return error;
  }
  return Error(error.message(), &kServerFailed);
}

}  // namespace

ServerConnection::ServerConnection(std::unique_ptr<Transport> transport, ConnectionEvents events)
    : events_(std::move(events)), session_(std::move(transport)) {}

// Closes the session while events_ still exists, since the session's handlers reach it through
// this object.
ServerConnection::~ServerConnection() { close(); }

Result<std::unique_ptr<ServerConnection>> ServerConnection::Open(const Context& ctx, const ServerConfig& config,
                                                                 ConnectionEvents events,
                                                                 const ConnectionLimits& limits) {
  auto transport = makeTransport(config, events, limits);
  // The handlers set in handshake() capture this object's address; on the heap it stays put when
  // the pointer is returned.
  std::unique_ptr<ServerConnection> connection(new ServerConnection(std::move(transport), std::move(events)));
  if (auto handshake = connection->handshake(ctx); !handshake) {
    connection->close();
    return std::unexpected(asStartFailure(handshake.error()));
  }
  return connection;
}

Status ServerConnection::handshake(const Context& ctx) {
  // These run on the transport's thread. Over stdio that is the reader, so onToolsChanged must not
  // wait for listTools() there: the answer could not be read.
  RpcSession::Handlers handlers{
      .onNotification =
          [this](const std::string& method, const json&) {
            if (method == "notifications/tools/list_changed" && events_.onToolsChanged) events_.onToolsChanged();
          },
      .onClosed = [this](const Error& reason) {
        if (events_.onClosed) events_.onClosed(reason);
      }};
  if (auto opened = session_.open(ctx, std::move(handlers)); !opened) return opened;
  // Reported before initialize, so the owner knows the group even when the server never answers.
  if (events_.onProcessStarted && processGroup() > 0) events_.onProcessStarted(processGroup());
  json params = {{"protocolVersion", kSupportedRevisions.front()},
                 {"capabilities", json::object()},
                 {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}}};
  auto answer = session_.request(ctx, "initialize", std::move(params));
  if (!answer) return wrap(answer.error(), "initialize");
  // A missing member becomes null and fails the same check as one of the wrong type.
  const json version = answer->is_object() ? answer->value("protocolVersion", json()) : json();
  if (!version.is_string()) {
    return std::unexpected(Error("initialize: the answer names no protocol revision", &kProtocolError));
  }
  protocolVersion_ = version.get<std::string>();
  // We offer the first supported revision, but the server may answer with another; any in the list
  // will do.
  if (std::find(kSupportedRevisions.begin(), kSupportedRevisions.end(), protocolVersion_) == kSupportedRevisions.end()) {
    return std::unexpected(Error(
        fmt::format("the server speaks protocol revision {}, which this program does not support", protocolVersion_),
        &kServerFailed));
  }
  // Set before the next message goes out, so that "initialized" already travels under the agreed
  // revision.
  session_.transport().setProtocolVersion(protocolVersion_);
  return session_.notify(ctx, "notifications/initialized");
}

// Follows nextCursor until a page has none. A server with three pages gets three requests, the
// first without a cursor. The result is the complete list or an error, never a part.
Result<std::vector<ToolInfo>> ServerConnection::listTools(const Context& ctx) {
  std::vector<ToolInfo> tools;
  std::string cursor;
  for (int page = 0; page < kMaxToolPages; ++page) {
    json params = cursor.empty() ? json::object() : json{{"cursor", cursor}};
    auto answer = session_.request(ctx, "tools/list", std::move(params));
    if (!answer) return wrap(answer.error(), "tools/list");
    auto read = ReadToolPage(*answer);
    if (!read) return wrap(read.error(), "tools/list");
    std::move(read->tools.begin(), read->tools.end(), std::back_inserter(tools));
    if (read->nextCursor.empty()) return tools;
    cursor = std::move(read->nextCursor);
  }
  return std::unexpected(Error(fmt::format("tools/list: more than {} pages", kMaxToolPages), &kProtocolError));
}

Result<CallResult> ServerConnection::callTool(const Context& ctx, const std::string& tool, const json& arguments) {
  auto answer = session_.request(ctx, "tools/call", {{"name", tool}, {"arguments", arguments}});
  if (!answer) {
    // Only the server's own refusal is renamed; a lost connection or the context's error keeps its
    // kind for the caller to judge.
    if (answer.error().is(kErrorAnswer)) return std::unexpected(Error(answer.error().message(), &kToolRefused));
    return std::unexpected(answer.error());
  }
  return ReadCallResult(*answer);
}

void ServerConnection::close() { session_.close(); }

int ServerConnection::processGroup() const { return session_.transport().processGroup(); }

}  // namespace quenlo::mcp
