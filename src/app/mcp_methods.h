// The page's tool methods: the MCP servers of the settings (added one by one or pasted in the
// form other MCP clients use, exported in it, switched on and off, restarted, removed), their
// tools (switched on and off, always allowed), the "mcp:servers" events, and the user's answer
// to a tool call that waits for leave. The servers' list is kept in the database, encrypted as
// a whole: its commands' environments and its headers hold tokens.
//
// Threads: page calls arrive concurrently; the servers run on their own threads (mcp/), whose
// changes reach the page through "mcp:servers" without a lock of this object held. A change of
// the list is made and stored under changeMu_ (held across the database write). The list is
// handed to the servers outside it, since their change events read the list again under it;
// configureMu_ keeps those hand-overs one at a time, each with the newest list, so changes
// reach the servers in order.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/mcp_tool_box.h"
#include "app/running.h"
#include "app/tool_confirmations.h"
#include "bridge/dispatcher.h"
#include "chat/event_sink.h"
#include "common/thread_annotations.h"
#include "mcp/mcp_servers.h"

namespace quenlo::app {

struct McpDeps {
  const RunningRecord& running;
  std::filesystem::path appDir;
  std::shared_ptr<chat::EventSink> events;
};

// One server as the page edits it: an env or header value left empty keeps the stored one.
struct McpServerEdit {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string cwd;
  std::string url;
  std::map<std::string, std::string> headers;
  bool enabled = true;
  bool start_on_launch = true;
};

class McpMethods {
 public:
  explicit McpMethods(McpDeps deps);

  void registerMethods(bridge::Dispatcher& dispatcher);

  // Reads the stored servers, starts those to start, and gives the chat its tool box. Called
  // once start-up has opened the database.
  void start(const Running& running);
  void stop();

  nlohmann::ordered_json GetMCPServers();
  Result<std::vector<std::string>> ImportMCPServers(const Running& running, const std::string& json);
  std::string ExportMCPServers();
  Status SaveMCPServer(const Running& running, const McpServerEdit& edit);
  Status RemoveMCPServer(const Running& running, const std::string& name);
  Status SetMCPServerEnabled(const Running& running, const std::string& name, bool enabled);
  Status RestartMCPServer(const std::string& name);
  Status SetMCPToolEnabled(const Running& running, const std::string& name, const std::string& tool, bool enabled);
  Status SetMCPToolAlwaysAllowed(const Running& running, const std::string& name, const std::string& tool, bool allowed);
  Status ConfirmToolCall(const std::string& id, const std::string& decision);

 private:
  // Applies `change` to the stored list, keeps it and hands it to the servers.
  Status changeServers(const Running& running, const std::function<Status(std::vector<mcp::ServerConfig>&)>& change);
  void configureNewest();
  void emitServers();

  McpDeps deps_;
  Mutex changeMu_;  // one change of the list at a time, in order
  std::vector<mcp::ServerConfig> list_ GUARDED_BY(changeMu_);
  Mutex configureMu_;
  ToolConfirmations confirmations_;
  std::unique_ptr<mcp::Servers> servers_;
  std::shared_ptr<McpToolBox> toolBox_;
};

}  // namespace quenlo::app
