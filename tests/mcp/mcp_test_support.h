// What the MCP tests share: where node and the real servers are, fake servers, and waiting for
// a server's state.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "mcp/mcp_servers.h"
#include "support/temp_dir.h"

namespace quenlo::mcp::testing {

inline const std::filesystem::path kServersFolder = QUENLO_MCP_SERVERS;
inline const std::filesystem::path kFakeServer =
    std::filesystem::path(__FILE__).parent_path() / "fixtures" / "fake_server.js";

inline bool HaveNode() { return std::system("node --version >/dev/null 2>&1") == 0; }

// The entry script of an installed server package, from its package.json's "bin".
inline std::optional<std::filesystem::path> ServerScript(const std::string& package) {
  const auto folder = kServersFolder / "node_modules" / "@modelcontextprotocol" / package;
  auto manifest = nlohmann::json::parse(quenlo::testing::read_file(folder / "package.json"), nullptr, false);
  if (manifest.is_discarded() || !manifest.contains("bin")) return std::nullopt;
  const auto& bin = manifest["bin"];
  const std::string relative = bin.is_string() ? bin.get<std::string>() : bin.begin()->get<std::string>();
  return folder / relative;
}

// The way a user configures a server: node <the package's bin> <args...>.
inline ServerConfig NodeServer(const std::string& name, const std::filesystem::path& script,
                               std::vector<std::string> args = {}) {
  ServerConfig config{.name = name, .command = "node"};
  config.args.push_back(script.string());
  config.args.insert(config.args.end(), args.begin(), args.end());
  return config;
}

inline ServerConfig FakeServer(const std::string& mode) { return NodeServer(mode, kFakeServer, {mode}); }

// Waits (bounded) until the server is in `state`; its status then.
inline ServerStatus WaitForState(const Servers& servers, const std::string& name, ServerState state,
                                 std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const auto& status : servers.statuses()) {
      if (status.name == name && (status.state == state || std::chrono::steady_clock::now() > end)) return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Whether any process of the group still runs (zombies waiting for a reaper do not count).
inline bool GroupRuns(int group) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = quenlo::testing::read_file(entry.path() / "stat");
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(stat.substr(end + 2));
    std::string state;
    int parent = 0, processGroup = 0;
    fields >> state >> parent >> processGroup;
    if (processGroup == group && state != "Z" && state != "X") return true;
  }
  return false;
}

// Waits (bounded) for the group to end; whether it did.
inline bool WaitGroupGone(int group) {
  for (int i = 0; i < 200 && GroupRuns(group); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return !GroupRuns(group);
}

inline std::string TextOf(const CallResult& result) {
  std::string text;
  for (const auto& item : result.content) text += item.text;
  return text;
}

}  // namespace quenlo::mcp::testing

#define QUENLO_REQUIRE_NODE()                                              \
  if (!::quenlo::mcp::testing::HaveNode()) GTEST_SKIP() << "node is not installed"

#define QUENLO_REQUIRE_SERVER(package)                                                                       \
  QUENLO_REQUIRE_NODE();                                                                                      \
  if (!::quenlo::mcp::testing::ServerScript(package))                                                        \
  GTEST_SKIP() << "@modelcontextprotocol/" package " is not installed in tools/mcp-servers (run scripts/setup.sh)"
