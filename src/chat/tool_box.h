// Tools a turn offers the model besides the web search, such as those of MCP servers: their
// definitions, and how a call the model makes runs. The chat turn only hands a call over and
// shows its step; the tool box decides everything else about it: whether the name is one of
// its tools, whether the arguments fit, whether the user allows it, and what the model is told.
//
// A step is told again at every change (waiting for the user, running, its end) and stored with
// the answer in its final form.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "llm/wire_types.h"

namespace quenlo::chat {

struct ToolImage {
  std::string mimeType;
  std::string data;  // base64
};

struct ToolStep {
  std::string id;  // the model's call id
  std::string server;
  std::string tool;
  nlohmann::ordered_json arguments;  // what the model wrote: an object, or its text when it was no JSON
  std::string state = "running";  // "confirm", "running", "done", "error" or "denied"
  std::string result;             // what the model is told: the tool's text, or why it did not run
  std::vector<ToolImage> images;
  std::string startedAt;  // RFC 3339
  int64_t durationMs = 0;
};

nlohmann::ordered_json toJSON(const ToolStep& step);
// The stored list; damaged or absent text reads as none.
std::vector<ToolStep> parseToolSteps(std::string_view stored);
std::string toolStepsJSON(const std::vector<ToolStep>& steps);

struct ToolCallRun {
  std::string conversationID;
  std::string callID;
  std::string name;       // as the model called it
  std::string arguments;  // as the model wrote them
  // Each change of the step, for the window.
  std::function<void(const ToolStep&)> report;
};

class ToolBox {
 public:
  virtual ~ToolBox() = default;
  // The tools to offer now; none leaves the request as it was.
  virtual std::vector<llm::ToolDefinition> definitions() = 0;
  // Runs the call (one of definitions(), or one the model made up) until it ends or `ctx` does;
  // the step's result is what the model is told.
  virtual ToolStep run(const Context& ctx, const ToolCallRun& call) = 0;
};

}  // namespace quenlo::chat
