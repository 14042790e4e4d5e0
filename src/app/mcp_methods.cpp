/*
 * Serves the page's calls about MCP servers and their tools on top of one stored list. An edit
 * runs through changeServers, which alters a copy, writes it to the database, makes it the current
 * list, hands it to mcp::Servers and tells the page. Reads for the page combine that list with the
 * servers' live statuses. The tool box built in the constructor shares the servers and the
 * confirmations with this class, so ConfirmToolCall can answer a call waiting in the box. start()
 * must come before edits, since it replaces the list with the stored one.
 */
#include "app/mcp_methods.h"

#include "app/running_binding.h"
#include "chat/service.h"
#include "common/log.h"
#include "store/settings.h"

namespace quenlo::app {
namespace {

using Json = nlohmann::ordered_json;

// start() reads the list under this key and changeServers writes it, so renaming it would leave
// lists already saved unread.
constexpr std::string_view kSettingMcpServers = "mcp_servers";

Json serverJSON(const mcp::ServerConfig& config, const mcp::ServerStatus* status) {
  Json envNames = Json::array(), headerNames = Json::array(), tools = Json::array();
  // Only the names of environment variables and headers go to the page, not their values;
  // SaveMCPServer fills a value back in when the page returns it empty.
  for (const auto& [name, value] : config.env) envNames.push_back(name);
  for (const auto& [name, value] : config.headers) headerNames.push_back(name);
  if (status) {
    for (const auto& tool : status->tools) {
      // The tools come from the live status but both flags from the config: a tool is on unless
      // listed as disabled, and asks unless listed as always allowed.
      tools.push_back({{"name", tool.name},
                       {"title", tool.title},
                       {"description", tool.description},
                       {"enabled", !config.disabledTools.contains(tool.name)},
                       {"always_allowed", config.alwaysAllowedTools.contains(tool.name)}});
    }
  }
  return {{"name", config.name},
          {"transport", config.isHttp() ? "http" : "stdio"},
          {"command", config.command},
          {"args", config.args},
          {"cwd", config.cwd},
          {"env_names", envNames},
          {"url", config.url},
          {"header_names", headerNames},
          {"enabled", config.enabled},
          {"start_on_launch", config.startOnLaunch},
          {"state", status ? mcp::stateName(status->state) : "stopped"},
          {"error", status ? status->error : ""},
          {"tools", tools}};
}

// The stored values of the names the page left empty.
std::map<std::string, std::string> keepingStored(std::map<std::string, std::string> edited,
                                                 const std::map<std::string, std::string>& stored) {
  // The edited map decides which names survive. With edited {A: "", B: "x"} and stored {A: "1", C:
  // "2"} the result is {A: "1", B: "x"}: A is filled in and C is gone. An empty value with nothing
  // stored stays empty.
  for (auto& [name, value] : edited) {
    if (auto kept = stored.find(name); value.empty() && kept != stored.end()) value = kept->second;
  }
  return edited;
}

// The pointer reaches into `servers` itself, so callers can edit through it, but only until the
// vector is resized or reassigned.
Result<mcp::ServerConfig*> serverNamed(std::vector<mcp::ServerConfig>& servers, const std::string& name) {
  auto found = std::ranges::find(servers, name, &mcp::ServerConfig::name);
  if (found == servers.end()) return fail(Error(fmt::format("{}：{}", mcp::kUnknownServer.name, name), &mcp::kUnknownServer));
  return &*found;
}

}  // namespace

// A default stands in only for an absent key; a value of the wrong type throws.
void from_json(const nlohmann::json& j, McpServerEdit& edit) {
  edit.name = j.value("name", "");
  edit.command = j.value("command", "");
  edit.args = j.value("args", std::vector<std::string>{});
  edit.env = j.value("env", std::map<std::string, std::string>{});
  edit.cwd = j.value("cwd", "");
  edit.url = j.value("url", "");
  edit.headers = j.value("headers", std::map<std::string, std::string>{});
  edit.enabled = j.value("enabled", true);
  edit.start_on_launch = j.value("start_on_launch", true);
}

McpMethods::McpMethods(McpDeps deps) : deps_(std::move(deps)) {
  // The servers are made first because the tool box keeps a reference to them. Callbacks of both
  // capture this, so neither may call back once this object is gone.
  servers_ = std::make_unique<mcp::Servers>(mcp::ServersOptions{
      .appDir = deps_.appDir,
      .onChange = [this](const mcp::ServerStatus&) { emitServers(); },
      .onLog = [](const std::string& server, const std::string& line) { log::info("[mcp] " + line, {{"server", server}}); }});
  toolBox_ = std::make_shared<McpToolBox>(McpToolBoxDeps{
      .servers = *servers_,
      .confirmations = confirmations_,
      .allowAlways = [this](const std::string& server, const std::string& tool) {
        // Without a Running there is no database to write to, so the choice is not stored; the
        // call the user just allowed still goes ahead.
        const Running* running = deps_.running.get();
        if (!running) return;
        if (auto kept = SetMCPToolAlwaysAllowed(*running, server, tool, true); !kept) {
          log::warn("[mcp] the tool's leave was not kept", {{"server", server}, {"tool", tool}, log::err(kept.error())});
        }
      }});
}

// Methods that store something are bound through bindRunning, which supplies the Running that
// holds the database and key; the others need only this object. The handlers capture this, so it
// must outlive the dispatcher's use.
void McpMethods::registerMethods(bridge::Dispatcher& d) {
  using bridge::bind_method;
  const RunningRecord& running = deps_.running;
  bind_method(d, "GetMCPServers", [this] { return GetMCPServers(); });
  bindRunning(d, running, "ImportMCPServers", [this](const Running& r, const std::string& json) { return ImportMCPServers(r, json); });
  bind_method(d, "ExportMCPServers", [this] { return ExportMCPServers(); });
  bindRunning(d, running, "SaveMCPServer", [this](const Running& r, const McpServerEdit& edit) { return SaveMCPServer(r, edit); });
  bindRunning(d, running, "RemoveMCPServer", [this](const Running& r, const std::string& name) { return RemoveMCPServer(r, name); });
  bindRunning(d, running, "SetMCPServerEnabled",
              [this](const Running& r, const std::string& name, bool enabled) { return SetMCPServerEnabled(r, name, enabled); });
  bind_method(d, "RestartMCPServer", [this](const std::string& name) { return RestartMCPServer(name); });
  bindRunning(d, running, "SetMCPToolEnabled", [this](const Running& r, const std::string& name, const std::string& tool, bool enabled) {
    return SetMCPToolEnabled(r, name, tool, enabled);
  });
  bindRunning(d, running, "SetMCPToolAlwaysAllowed",
              [this](const Running& r, const std::string& name, const std::string& tool, bool allowed) {
                return SetMCPToolAlwaysAllowed(r, name, tool, allowed);
              });
  bind_method(d, "ConfirmToolCall",
              [this](const std::string& id, const std::string& decision) { return ConfirmToolCall(id, decision); });
}

void McpMethods::start(const Running& running) {
  std::vector<mcp::ServerConfig> stored;
  if (auto text = store::GetEncryptedSetting(running.db, kSettingMcpServers, running.encKey); !text) {
    log::error("[mcp] the MCP servers' settings cannot be read", {log::err(text.error())});
  } else if (!text->empty()) {
    // Parsing is told not to throw, so broken text arrives here as a discarded value and is passed
    // on like any other.
    auto parsed = mcp::FromStoredJSON(nlohmann::json::parse(*text, nullptr, false));
    if (parsed) {
      stored = std::move(*parsed);
    } else {
      log::error("[mcp] the MCP servers' settings are damaged", {log::err(parsed.error())});
    }
  }
  {
    MutexLock lock(changeMu_);
    list_ = stored;
  }
  // The servers are configured before the chat gets the tool box, so a turn that asks it for
  // definitions finds the stored servers.
  configureNewest();
  running.service.UpdateToolBox(toolBox_);
}

void McpMethods::stop() { servers_->stopAll(); }

Json McpMethods::GetMCPServers() {
  // The statuses are taken before changeMu_, so the servers are not called with it held. The two
  // snapshots can differ: a server without a status shows as stopped, and a status without a
  // config is left out, because the loop follows the list.
  const auto statuses = servers_->statuses();
  std::vector<mcp::ServerConfig> list;
  {
    MutexLock lock(changeMu_);
    list = list_;
  }
  Json out = Json::array();
  for (const auto& config : list) {
    auto status = std::ranges::find(statuses, config.name, &mcp::ServerStatus::name);
    out.push_back(serverJSON(config, status == statuses.end() ? nullptr : &*status));
  }
  return out;
}

// Takes changeMu_ through GetMCPServers, so it must not be called with that lock held.
void McpMethods::emitServers() {
  if (deps_.events) deps_.events->emit("mcp:servers", GetMCPServers());
}

// If the change or the write fails, list_ stays as it was and neither the servers nor the page
// hear of it. Holding the lock throughout keeps two concurrent edits from starting at the same
// list and losing one of them.
Status McpMethods::changeServers(const Running& running,
                                 const std::function<Status(std::vector<mcp::ServerConfig>&)>& change) {
  {
    MutexLock lock(changeMu_);
    std::vector<mcp::ServerConfig> next = list_;
    if (auto changed = change(next); !changed) return changed;
    const std::string text = mcp::ToStoredJSON(next).dump();
    if (auto kept = store::SetEncryptedSetting(running.db, kSettingMcpServers, text, running.encKey); !kept) {
      return wrap(kept.error(), "保存 MCP 服务设置失败");
    }
    // Replaced only after the write succeeded, so memory does not run ahead of the database.
    list_ = std::move(next);
  }
  configureNewest();
  emitServers();
  return {};
}

// The list is read after configureMu_ is taken, not passed in. Say edits A and B are stored in
// that order and B gets here first: it hands over the list with both, and A then reads and hands
// over that same list, not its own older one. The lock order is configureMu_, then changeMu_.
void McpMethods::configureNewest() {
  MutexLock serialised(configureMu_);
  std::vector<mcp::ServerConfig> newest;
  {
    MutexLock lock(changeMu_);
    newest = list_;
  }
  servers_->configure(std::move(newest));
}

Result<std::vector<std::string>> McpMethods::ImportMCPServers(const Running& running, const std::string& json) {
  auto imported = mcp::ParseClientConfig(json);
  if (!imported) return std::unexpected(imported.error());
  std::vector<std::string> names;
  // The pasted servers go in as one change, so the import is stored whole or not at all.
  auto changed = changeServers(running, [&](std::vector<mcp::ServerConfig>& servers) -> Status {
    for (auto& server : *imported) {
      names.push_back(server.name);
      // A server of the same name is replaced in place. Apart from the tool choices the paste
      // supplies everything, environment and header values included.
      if (auto existing = std::ranges::find(servers, server.name, &mcp::ServerConfig::name); existing != servers.end()) {
        // A server pasted again keeps the user's choices about its tools.
        server.disabledTools = existing->disabledTools;
        server.alwaysAllowedTools = existing->alwaysAllowedTools;
        *existing = std::move(server);
      } else {
        servers.push_back(std::move(server));
      }
    }
    return {};
  });
  if (!changed) return std::unexpected(changed.error());
  return names;
}

std::string McpMethods::ExportMCPServers() {
  MutexLock lock(changeMu_);
  return mcp::WriteClientConfig(list_, true);
}

Status McpMethods::SaveMCPServer(const Running& running, const McpServerEdit& edit) {
  if (edit.name.empty()) return fail("MCP 服务的名称不能为空");
  // Equal means both empty or both filled, and either is refused. A command without a url compares
  // false with true and passes.
  if (edit.command.empty() == edit.url.empty()) return fail("MCP 服务需要一个命令或一个地址（二者之一）");
  return changeServers(running, [&](std::vector<mcp::ServerConfig>& servers) -> Status {
    auto existing = std::ranges::find(servers, edit.name, &mcp::ServerConfig::name);
    // Starting from the stored entry keeps what the edit does not carry, such as the tool choices.
    // The name is the key, so saving under a new name adds a server and leaves the old one.
    mcp::ServerConfig server = existing != servers.end() ? *existing : mcp::ServerConfig{.name = edit.name};
    server.command = edit.command;
    server.args = edit.args;
    server.env = keepingStored(edit.env, server.env);
    server.cwd = edit.cwd;
    server.url = edit.url;
    server.headers = keepingStored(edit.headers, server.headers);
    server.enabled = edit.enabled;
    server.startOnLaunch = edit.start_on_launch;
    if (existing != servers.end()) {
      *existing = std::move(server);
    } else {
      servers.push_back(std::move(server));
    }
    return {};
  });
}

Status McpMethods::RemoveMCPServer(const Running& running, const std::string& name) {
  return changeServers(running, [&](std::vector<mcp::ServerConfig>& servers) -> Status {
    auto found = serverNamed(servers, name);
    if (!found) return std::unexpected(found.error());
    // The pointer's distance from data() is the index that erase needs: the third server gives
    // begin() + 2.
    servers.erase(servers.begin() + (*found - servers.data()));
    return {};
  });
}

Status McpMethods::SetMCPServerEnabled(const Running& running, const std::string& name, bool enabled) {
  return changeServers(running, [&](std::vector<mcp::ServerConfig>& servers) -> Status {
    auto found = serverNamed(servers, name);
    if (!found) return std::unexpected(found.error());
    (*found)->enabled = enabled;
    return {};
  });
}

// Stores nothing, so it bypasses changeServers. The lock is released before restart(), because
// change events read the list under it.
Status McpMethods::RestartMCPServer(const std::string& name) {
  {
    MutexLock lock(changeMu_);
    if (auto found = serverNamed(list_, name); !found) return std::unexpected(found.error());
  }
  servers_->restart(name);
  return {};
}

Status McpMethods::SetMCPToolEnabled(const Running& running, const std::string& name, const std::string& tool, bool enabled) {
  return changeServers(running, [&](std::vector<mcp::ServerConfig>& servers) -> Status {
    auto found = serverNamed(servers, name);
    if (!found) return std::unexpected(found.error());
    // The set holds the tools that are off, so a tool the server gains later starts out enabled.
    if (enabled) {
      (*found)->disabledTools.erase(tool);
    } else {
      (*found)->disabledTools.insert(tool);
    }
    return {};
  });
}

// Besides the page, the tool box calls this through allowAlways when the user answers "always" to
// a waiting call.
Status McpMethods::SetMCPToolAlwaysAllowed(const Running& running, const std::string& name, const std::string& tool,
                                           bool allowed) {
  return changeServers(running, [&](std::vector<mcp::ServerConfig>& servers) -> Status {
    auto found = serverNamed(servers, name);
    if (!found) return std::unexpected(found.error());
    if (allowed) {
      (*found)->alwaysAllowedTools.insert(tool);
    } else {
      (*found)->alwaysAllowedTools.erase(tool);
    }
    return {};
  });
}

// An unknown decision is refused before the confirmations are touched, so the call goes on
// waiting.
Status McpMethods::ConfirmToolCall(const std::string& id, const std::string& decision) {
  auto parsed = parseToolDecision(decision);
  if (!parsed) return std::unexpected(parsed.error());
  return confirmations_.decide(id, *parsed);
}

}  // namespace quenlo::app
