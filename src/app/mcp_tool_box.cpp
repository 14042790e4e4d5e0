/*
 * Turns MCP tools into functions the model can call and runs the calls it makes. definitions()
 * builds the offer and remembers under mu_ which server and tool stand behind each name; run()
 * looks a call up there, so a name must have been offered before it can run. The call then passes
 * the argument checks and the user's leave before the server gets it. Refusals and failures come
 * back as steps whose text is written for the model.
 */
#include "app/mcp_tool_box.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "common/time_text.h"

namespace quenlo::app {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The engine's tool names follow the function-calling convention: letters, digits, '_' and '-',
// at most 64 of them.
constexpr size_t kMaxToolName = 64;
// What one tool may put into the prompt; a file server can answer with a whole book.
constexpr size_t kMaxResultBytes = 32 * 1024;
// How long the first turn waits for servers started at their first use.
constexpr auto kFirstUseWait = std::chrono::seconds(15);

// Works byte by byte, so in the default locale a two-byte UTF-8 letter becomes two underscores.
// The cast is needed because isalnum is undefined for negative char values.
std::string engineSafe(std::string_view text) {
  std::string out;
  for (char c : text) out += std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ? c : '_';
  return out;
}

// Cut at a character boundary, and said so, for the model.
std::string limited(std::string text) {
  if (text.size() <= kMaxResultBytes) return text;
  // Bytes of the form 10xxxxxx continue a character. If a three-byte character starts at 32767,
  // cut steps back from 32768 to 32767 and the character is dropped whole. The note is added after
  // the cut, so the result runs slightly past the limit.
  size_t cut = kMaxResultBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "\n\n[结果过长，已截断]";
}

// Text that is not JSON is kept as a JSON string, so the step still shows what the model wrote and
// run() refuses it for not being an object.
Json argumentsOf(const std::string& written) {
  if (written.empty()) return Json::object();
  Json parsed = Json::parse(written, nullptr, false);
  return parsed.is_discarded() ? Json(written) : parsed;
}

}  // namespace

// Names can meet after cleaning, as "a b" and "a.b" both give "a_b", or after the cut to 64. The
// first keeps the plain name and later ones are numbered from 2.
std::string modelToolName(std::string_view server, std::string_view tool, const std::set<std::string>& taken) {
  std::string name = engineSafe(server) + "__" + engineSafe(tool);
  if (name.size() > kMaxToolName) name.resize(kMaxToolName);
  if (!taken.contains(name)) return name;
  for (int n = 2;; ++n) {
    const std::string suffix = "_" + std::to_string(n);
    // The name is shortened to make room: one of 64 characters keeps 62 before "_2" and 61 before
    // "_10".
    std::string numbered = name.substr(0, std::min(name.size(), kMaxToolName - suffix.size())) + suffix;
    if (!taken.contains(numbered)) return numbered;
  }
}

std::vector<llm::ToolDefinition> McpToolBox::definitions() {
  std::map<std::string, Offered> offered;
  std::set<std::string> taken = {"search"};  // the web search keeps its name
  std::vector<llm::ToolDefinition> out;
  const auto configured = deps_.servers.configuration();
  for (const auto& status : statusesAtFirstUse(configured)) {
    auto config = std::ranges::find(configured, status.name, &mcp::ServerConfig::name);
    if (config == configured.end() || !config->enabled) continue;
    // A server that died still offers the tools it had: the call starts it again.
    const bool usable = status.state == mcp::ServerState::ready || (status.state == mcp::ServerState::failed && !status.tools.empty());
    if (!usable) continue;
    for (const auto& tool : status.tools) {
      if (config->disabledTools.contains(tool.name)) continue;
      const std::string name = modelToolName(status.name, tool.name, taken);
      taken.insert(name);
      offered[name] = {.server = status.name, .tool = tool, .alwaysAllowed = config->alwaysAllowedTools.contains(tool.name)};
      Json parameters = tool.inputSchema.is_object() ? Json(tool.inputSchema) : Json{{"type", "object"}};
      out.push_back({.type = "function",
                     .function = {.name = name,
                                  .description = tool.description.empty() ? tool.title : tool.description,
                                  .parameters = std::move(parameters)}});
    }
  }
  // The finished map is swapped in at once, so run() does not see a half-built offer.
  MutexLock lock(mu_);
  offered_ = std::move(offered);
  return out;
}

std::vector<mcp::ServerStatus> McpToolBox::statusesAtFirstUse(const std::vector<mcp::ServerConfig>& configured) {
  const auto neverStarted = [&](const mcp::ServerStatus& status) {
    auto config = std::ranges::find(configured, status.name, &mcp::ServerConfig::name);
    return config != configured.end() && config->enabled && !config->startOnLaunch &&
           status.state == mcp::ServerState::stopped && status.tools.empty();
  };
  auto statuses = deps_.servers.statuses();
  if (std::ranges::none_of(statuses, neverStarted)) return statuses;
  // Servers started at their first use start with the first turn, which waits for them a while.
  for (const auto& status : statuses) {
    if (neverStarted(status)) deps_.servers.restart(status.name);
  }
  const auto deadline = Clock::now() + kFirstUseWait;
  for (;;) {
    statuses = deps_.servers.statuses();
    // A restart may not show in the statuses at once, so servers that still look never started
    // count as starting. At the deadline the statuses go back as they are, and definitions()
    // leaves out servers still starting.
    const bool starting = std::ranges::any_of(statuses, [&](const mcp::ServerStatus& status) {
      return neverStarted(status) || status.state == mcp::ServerState::starting;
    });
    if (!starting || Clock::now() >= deadline) return statuses;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

chat::ToolStep McpToolBox::run(const Context& ctx, const chat::ToolCallRun& call) {
  const auto started = Clock::now();
  chat::ToolStep step{.id = call.callID,
                      .tool = call.name,
                      .arguments = argumentsOf(call.arguments),
                      .startedAt = format_rfc3339(std::chrono::system_clock::now())};
  // Each return of run() goes through here, so the final step is always reported. The duration
  // includes the time spent waiting for the user.
  const auto end = [&](std::string state, std::string result) {
    step.state = std::move(state);
    step.result = std::move(result);
    step.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    call.report(step);
    return step;
  };

  // Copied out so the lock is not held during the call and a new offer cannot change the entry
  // meanwhile.
  std::optional<Offered> offered;
  {
    MutexLock lock(mu_);
    if (auto found = offered_.find(call.name); found != offered_.end()) offered = found->second;
  }
  if (!offered) return end("error", fmt::format("Error: there is no tool named \"{}\". Call only the tools you were given.", call.name));
  step.server = offered->server;
  step.tool = offered->tool.name;
  // Both argument checks come before the user is asked, so no leave is sought for a call that
  // would be refused anyway.
  if (!step.arguments.is_object()) {
    return end("error", fmt::format("Error: the arguments must be a JSON object, got: {}. Correct them and call again.", call.arguments));
  }
  if (auto fits = mcp::CheckArguments(offered->tool.inputSchema, step.arguments); !fits) {
    return end("error", fmt::format("Error: the arguments do not fit the tool's schema: {}. Correct them and call again.",
                                    fits.error().message()));
  }
  if (!allowed(ctx, call, *offered, step)) return end(step.state, step.result);

  step.state = "running";
  call.report(step);
  auto result = deps_.servers.call(ctx, offered->server, offered->tool.name, nlohmann::json(step.arguments));
  if (!result) {
    log::warn("[mcp] tool call failed", {{"server", offered->server}, {"tool", offered->tool.name}, log::err(result.error())});
    return end("error", ctx.done() ? "The call was stopped by the user." : "Error: " + result.error().message());
  }
  finishWithResult(*result, step);
  return end(step.state, step.result);
}

bool McpToolBox::allowed(const Context& ctx, const chat::ToolCallRun& call, const Offered& offered, chat::ToolStep& step) {
  const auto key = std::pair{call.conversationID, call.name};
  {
    MutexLock lock(mu_);
    if (offered.alwaysAllowed || allowedInConversation_.contains(key)) return true;
  }
  step.state = "confirm";
  const auto decision = deps_.confirmations.ask(ctx, call.callID, [&] { call.report(step); });
  // No decision means the wait ended without an answer; it blocks the call like a denial but tells
  // the model a different reason.
  if (!decision || *decision == ToolDecision::deny) {
    step.state = "denied";
    step.result = decision ? "The user did not allow this tool call. Answer without it." : "The call was stopped by the user.";
    return false;
  }
  if (*decision == ToolDecision::conversation) {
    MutexLock lock(mu_);
    allowedInConversation_.insert(key);
  }
  // Called without mu_, since keeping the choice takes other locks and writes to the database.
  if (*decision == ToolDecision::always && deps_.allowAlways) deps_.allowAlways(offered.server, offered.tool.name);
  return true;
}

void McpToolBox::finishWithResult(const mcp::CallResult& result, chat::ToolStep& step) const {
  std::string text;
  // Texts are joined by newlines, so "a", an image and "b" give "a\nb" with the image kept on the
  // step. Other item types are skipped.
  for (const auto& item : result.content) {
    if (item.type == "text") {
      text += (text.empty() ? "" : "\n") + item.text;
    } else if (item.type == "image") {
      step.images.push_back({item.mimeType, item.data});
    } else if (item.type == "resource_link" || item.type == "resource") {
      text += (text.empty() ? "" : "\n") + (item.text.empty() ? item.uri : item.text);
    }
  }
  // The structured content is used only when no text came, so an answer sent in both forms is not
  // repeated.
  if (text.empty() && !result.structuredContent.is_null()) text = result.structuredContent.dump();
  if (text.empty() && !step.images.empty()) text = fmt::format("[the tool returned {} image(s), shown to the user]", step.images.size());
  step.state = result.isError ? "error" : "done";
  // The prefix goes on before the cut, so it survives and counts towards the limit.
  step.result = limited(result.isError ? "Error: " + text : text);
}

}  // namespace quenlo::app
