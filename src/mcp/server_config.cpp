// The two forms of the server list: the one users paste from other clients ({"mcpServers":
// {...}}) and the program's own stored one (every member of ServerConfig). Both are read
// member by member, so an error names the server and the member that is wrong.
#include <set>

#include <fmt/format.h>

#include "mcp/mcp_servers.h"

namespace quenlo::mcp {
namespace {

using nlohmann::json;

constexpr std::string_view kMasked = "***";

// Returns the bare std::unexpected, which converts to a Status as well as to a Result of any type,
// so every reader here can return it directly.
std::unexpected<Error> bad(std::string_view server, std::string_view problem) {
  return std::unexpected(Error(fmt::format("MCP 服务 \"{}\": {}", server, problem), &kBadConfig));
}

// Reads member `key` of `object` into `out` when present; `out` keeps its value otherwise.
Status readText(const json& object, std::string_view server, const char* key, std::string& out) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return {};
  if (!found->is_string()) return bad(server, fmt::format("\"{}\" must be a text", key));
  out = found->get<std::string>();
  return {};
}

// Works like readText: an absent or null member leaves the default in place. Only a JSON boolean
// is taken; 1 or the text "true" is an error.
Status readFlag(const json& object, std::string_view server, const char* key, bool& out) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return {};
  if (!found->is_boolean()) return bad(server, fmt::format("\"{}\" must be true or false", key));
  out = found->get<bool>();
  return {};
}

// Serves both the argument vector and the tool-name sets, since insert at end() exists for both: a
// vector keeps order and repeats, a set drops repeats. Items read before a bad one stay in `out`,
// so callers discard it on failure.
template <typename Container>
Status readTexts(const json& object, std::string_view server, const char* key, Container& out) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return {};
  if (!found->is_array()) return bad(server, fmt::format("\"{}\" must be a list of texts", key));
  for (const json& item : *found) {
    if (!item.is_string()) return bad(server, fmt::format("\"{}\" must be a list of texts", key));
    out.insert(out.end(), item.get<std::string>());
  }
  return {};
}

// Values are not converted: {"PORT": 8080} under "env" fails with "env"."PORT" must be a text,
// while {"PORT": "8080"} is read.
Status readTextMap(const json& object, std::string_view server, const char* key, std::map<std::string, std::string>& out) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return {};
  if (!found->is_object()) return bad(server, fmt::format("\"{}\" must be an object of texts", key));
  for (const auto& [name, value] : found->items()) {
    if (!value.is_string()) return bad(server, fmt::format("\"{}\".\"{}\" must be a text", key, name));
    out[name] = value.get<std::string>();
  }
  return {};
}

// What both forms require of a server once read.
Status checkServer(const ServerConfig& server) {
  // Exactly one of the two must be set, because isHttp() looks at the url alone to choose the
  // transport; with both, the command would be silently ignored.
  if (server.command.empty() && server.url.empty()) return bad(server.name, "needs \"command\" or \"url\"");
  if (!server.command.empty() && !server.url.empty()) return bad(server.name, "has both \"command\" and \"url\"");
  return {};
}

// The name is the key by which servers are looked up, so it must be present and unique across the
// whole list. The comparison is exact, so names differing only in case count as two.
Status checkNames(const std::vector<ServerConfig>& servers) {
  std::set<std::string> seen;
  for (const auto& server : servers) {
    if (server.name.empty()) return std::unexpected(Error("an MCP server without a name", &kBadConfig));
    if (!seen.insert(server.name).second) return bad(server.name, "the name is used twice");
  }
  return {};
}

// Only checks the entry's "type"; the value is not kept, and the transport follows from whether a
// url is given. An entry with type "sse" is refused here with a message naming it.
Status readTransportKind(const json& entry, const std::string& name) {
  std::string type;
  if (auto read = readText(entry, name, "type", type); !read) return read;
  static const std::set<std::string> kKnown = {"", "stdio", "http", "streamable-http", "streamableHttp"};
  if (!kKnown.contains(type)) return bad(name, fmt::format("transport \"{}\" is not supported (stdio or http)", type));
  return {};
}

// The first failed read of a member, in the members' order; none when all were read.
template <size_t N>
Status firstFailure(const Status (&steps)[N]) {
  for (const auto& step : steps) {
    if (!step) return step;
  }
  return {};
}

// The members both forms share: how the server is started.
Status readLaunch(const json& entry, const std::string& name, ServerConfig& server) {
  // A braced list is evaluated from left to right, so all the members are read even after one
  // fails, and firstFailure then picks the earliest error. The server may be partly filled by
  // then; both callers drop it on failure.
  const Status steps[] = {readText(entry, name, "command", server.command),
                          readTexts(entry, name, "args", server.args),
                          readTextMap(entry, name, "env", server.env),
                          readText(entry, name, "cwd", server.cwd),
                          readText(entry, name, "url", server.url),
                          readTextMap(entry, name, "headers", server.headers)};
  return firstFailure(steps);
}

// Members this form does not know are ignored. startOnLaunch and the tool sets keep their
// defaults, so an imported server starts on launch unless "disabled" is true.
Result<ServerConfig> readClientEntry(const std::string& name, const json& entry) {
  if (!entry.is_object()) return bad(name, "must be an object");
  ServerConfig server{.name = name};
  bool disabled = false;
  Status steps[] = {readTransportKind(entry, name), readLaunch(entry, name, server),
                    readFlag(entry, name, "disabled", disabled)};
  if (auto failed = firstFailure(steps); !failed) return std::unexpected(failed.error());
  // This form stores the opposite of our flag: no "disabled" member means enabled.
  server.enabled = !disabled;
  if (auto checked = checkServer(server); !checked) return std::unexpected(checked.error());
  return server;
}

Result<ServerConfig> readStoredEntry(const json& entry) {
  if (!entry.is_object()) return std::unexpected(Error("a stored MCP server that is not an object", &kBadConfig));
  ServerConfig server;
  // The name is read first because the later errors quote it; until it is known they show "?". A
  // missing name passes here and is caught by checkNames once the whole list is read.
  if (auto read = readText(entry, "?", "name", server.name); !read) return std::unexpected(read.error());
  const std::string& name = server.name;
  Status steps[] = {readFlag(entry, name, "enabled", server.enabled),
                    readFlag(entry, name, "startOnLaunch", server.startOnLaunch), readLaunch(entry, name, server),
                    readTexts(entry, name, "disabledTools", server.disabledTools),
                    readTexts(entry, name, "alwaysAllowedTools", server.alwaysAllowedTools)};
  if (auto failed = firstFailure(steps); !failed) return std::unexpected(failed.error());
  if (auto checked = checkServer(server); !checked) return std::unexpected(checked.error());
  return server;
}

json textMap(const std::map<std::string, std::string>& values, bool mask) {
  // Starts as an object so that an empty map is written as {} and not as null.
  json object = json::object();
  for (const auto& [name, value] : values) object[name] = mask ? std::string(kMasked) : value;
  return object;
}

}  // namespace

Result<std::vector<ServerConfig>> ParseClientConfig(std::string_view text) {
  const json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(Error("MCP 服务配置不是有效的 JSON", &kBadConfig));
  // The order of the checks matters: operator[] on a const json must not be used with a key that
  // is absent.
  if (!parsed.is_object() || !parsed.contains("mcpServers") || !parsed["mcpServers"].is_object()) {
    return std::unexpected(Error("MCP 服务配置需要一个 \"mcpServers\" 对象", &kBadConfig));
  }
  std::vector<ServerConfig> servers;
  // nlohmann::json keeps object members sorted by name, so the servers come out in that order and
  // not as the text had them: "b" before "a" in the text gives a, b. The first bad entry refuses
  // the whole list.
  for (const auto& [name, entry] : parsed["mcpServers"].items()) {
    auto server = readClientEntry(name, entry);
    if (!server) return std::unexpected(server.error());
    servers.push_back(std::move(*server));
  }
  // Object keys cannot repeat once parsed, so what this can still find here is an empty name.
  if (auto checked = checkNames(servers); !checked) return std::unexpected(checked.error());
  return servers;
}

// Writes only what this form can carry: startOnLaunch, disabledTools and alwaysAllowedTools are
// left out and return to their defaults when the text is read back. Masking keeps the names of
// variables and headers, but a masked text parsed again yields "***" as the real values.
std::string WriteClientConfig(const std::vector<ServerConfig>& servers, bool maskSecrets) {
  // The ordered variant keeps the servers in the caller's order and the members in the order they
  // are set below.
  nlohmann::ordered_json entries = nlohmann::ordered_json::object();
  for (const auto& server : servers) {
    nlohmann::ordered_json entry;
    if (server.isHttp()) {
      entry["url"] = server.url;
      entry["headers"] = textMap(server.headers, maskSecrets);
    } else {
      entry["command"] = server.command;
      entry["args"] = server.args;
      entry["env"] = textMap(server.env, maskSecrets);
      if (!server.cwd.empty()) entry["cwd"] = server.cwd;
    }
    if (!server.enabled) entry["disabled"] = true;
    entries[server.name] = std::move(entry);
  }
  return nlohmann::ordered_json{{"mcpServers", std::move(entries)}}.dump(2);
}

json ToStoredJSON(const std::vector<ServerConfig>& servers) {
  json stored = json::array();
  for (const auto& server : servers) {
    // The keys must match those in readStoredEntry and readLaunch, where a misspelt one would read
    // as absent and silently give the default. Values are written unmasked because this form is
    // read back to start the servers.
    stored.push_back({{"name", server.name},
                      {"enabled", server.enabled},
                      {"startOnLaunch", server.startOnLaunch},
                      {"command", server.command},
                      {"args", server.args},
                      {"env", textMap(server.env, false)},
                      {"cwd", server.cwd},
                      {"url", server.url},
                      {"headers", textMap(server.headers, false)},
                      {"disabledTools", server.disabledTools},
                      {"alwaysAllowedTools", server.alwaysAllowedTools}});
  }
  return stored;
}

Result<std::vector<ServerConfig>> FromStoredJSON(const json& stored) {
  // A null value reads as an empty list, not as an error.
  if (stored.is_null()) return std::vector<ServerConfig>{};
  if (!stored.is_array()) return std::unexpected(Error("the stored MCP servers are not a list", &kBadConfig));
  std::vector<ServerConfig> servers;
  for (const json& entry : stored) {
    auto server = readStoredEntry(entry);
    if (!server) return std::unexpected(server.error());
    servers.push_back(std::move(*server));
  }
  // Stored entries form an array, so unlike in the client form two of them can carry the same
  // name.
  if (auto checked = checkNames(servers); !checked) return std::unexpected(checked.error());
  return servers;
}

}  // namespace quenlo::mcp
