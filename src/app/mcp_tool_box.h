// The MCP servers' tools as the chat turn's tool box. Each enabled tool of a ready server is
// offered under "<server>__<tool>" (characters the engine refuses in a name made "_", at most 64,
// a number added where two would meet), so two servers cannot collide. A call is checked
// against the tool's schema and, unless the user always allows the tool or allowed it for this
// conversation, waits for the user's leave; then the server runs it.
//
// Thread-safe: turns call definitions() and run() on their chat workers; the names of the last
// offer and the conversations' leave are kept under one lock, never held across a call.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/tool_confirmations.h"
#include "chat/tool_box.h"
#include "common/thread_annotations.h"
#include "mcp/mcp_servers.h"

namespace quenlo::app {

// The name a tool is offered under; `taken` are the names given before it.
std::string modelToolName(std::string_view server, std::string_view tool, const std::set<std::string>& taken);

struct McpToolBoxDeps {
  mcp::Servers& servers;
  ToolConfirmations& confirmations;
  // The user chose "always allow" for a tool: the settings keep it.
  std::function<void(const std::string& server, const std::string& tool)> allowAlways;
};

class McpToolBox : public chat::ToolBox {
 public:
  explicit McpToolBox(McpToolBoxDeps deps) : deps_(std::move(deps)) {}

  std::vector<llm::ToolDefinition> definitions() override;
  chat::ToolStep run(const Context& ctx, const chat::ToolCallRun& call) override;

 private:
  struct Offered {
    std::string server;
    mcp::ToolInfo tool;
    bool alwaysAllowed = false;
  };
  // The servers' statuses once those started at their first use are up (or a while passed).
  std::vector<mcp::ServerStatus> statusesAtFirstUse(const std::vector<mcp::ServerConfig>& configured);
  // Whether the user lets the call run, asking when needed; the step tells the outcome when not.
  bool allowed(const Context& ctx, const chat::ToolCallRun& call, const Offered& offered, chat::ToolStep& step);
  void finishWithResult(const mcp::CallResult& result, chat::ToolStep& step) const;

  McpToolBoxDeps deps_;
  Mutex mu_;
  std::map<std::string, Offered> offered_ GUARDED_BY(mu_);  // by the name the model knows
  std::set<std::pair<std::string, std::string>> allowedInConversation_ GUARDED_BY(mu_);  // (conversation, name)
};

}  // namespace quenlo::app
