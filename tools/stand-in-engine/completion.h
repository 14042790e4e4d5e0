// One chat completion being produced: the planned answer handed out piece by piece, cut by
// max_tokens ("length") or by a reasoning_end request, and the JSON of the chunks and of the
// whole answer in the real engine's layout (key order included).
#pragma once

#include "answer_plan.h"
#include "api_error.h"
#include "completion_registry.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace stand_in {

struct CompletionEvent {
  enum class Kind { reasoning, content, tool_start, tool_arguments } kind;
  std::string text;
};

struct CompletionIdentity {
  std::string id;  // "chatcmpl-…"
  long long created = 0;
  std::string model;
};

CompletionIdentity new_completion_identity(const std::string& model);

class CompletionRun {
 public:
  CompletionRun(const AnswerPlan& plan, long long max_tokens, std::shared_ptr<CompletionControl> control);

  std::optional<CompletionEvent> next();
  long long completion_tokens() const { return produced_; }
  std::string finish_reason() const { return finish_reason_; }
  const std::optional<ToolCallPlan>& tool_call() const { return tool_call_; }

 private:
  std::deque<CompletionEvent> events_;
  std::optional<ToolCallPlan> tool_call_;
  long long max_tokens_;
  long long produced_ = 0;
  std::string finish_reason_ = "stop";
  std::shared_ptr<CompletionControl> control_;
};

Json chunk_json(const CompletionIdentity& identity, const CompletionEvent& event, const ToolCallPlan* call);
Json role_chunk_json(const CompletionIdentity& identity);
Json finish_chunk_json(const CompletionIdentity& identity, const std::string& finish_reason);
Json usage_json(long long prompt_tokens, long long completion_tokens);
Json timings_json(long long prompt_tokens, long long completion_tokens);
Json usage_chunk_json(const CompletionIdentity& identity, long long prompt_tokens, long long completion_tokens);

// Runs the whole completion at once and builds the answer of a request that is not streamed.
Json whole_answer_json(const CompletionIdentity& identity, CompletionRun& run, long long prompt_tokens);

}  // namespace stand_in
