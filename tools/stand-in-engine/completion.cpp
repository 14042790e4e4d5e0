/*
 * Plays back a planned answer as a series of events and builds the JSON for streamed chunks and
 * whole answers. The CompletionRun constructor queues the plan's pieces, and next() hands them out
 * one at a time until the queue or the token limit ends the run. The streaming side wraps each
 * event with chunk_json, while whole_answer_json pulls them all and joins them. The finish reason
 * is settled only when next() returns nothing, so it has to be read after that.
 */
#include "completion.h"

#include "random_text.h"

#include <chrono>

namespace stand_in {
namespace {

constexpr std::string_view kFingerprint = "b10470-stand-in";

// Fixes the order of the answer: thinking, content, then the tool call. Inline thinking is queued
// as content between think tags, so next() cannot tell it from the answer and does not drop it
// when thinking is ended.
void queue_plan(const AnswerPlan& plan, std::deque<CompletionEvent>& events) {
  using Kind = CompletionEvent::Kind;
  const Kind thinking_kind = plan.reasoning_inline ? Kind::content : Kind::reasoning;
  // Each tag is an event of its own and so counts towards max_tokens like any other piece.
  if (plan.reasoning_inline && !plan.reasoning_pieces.empty()) events.push_back({Kind::content, "<think>\n"});
  for (const auto& piece : plan.reasoning_pieces) events.push_back({thinking_kind, piece});
  if (plan.reasoning_inline && !plan.reasoning_pieces.empty()) events.push_back({Kind::content, "\n</think>\n\n"});
  for (const auto& piece : plan.content_pieces) events.push_back({Kind::content, piece});
  if (plan.tool_call) {
    const auto& pieces = plan.tool_call->argument_pieces;
    for (size_t i = 0; i < pieces.size(); ++i) {
      // Only the first piece is a tool_start, because that chunk carries the id and name. Pieces
      // "{", "a" and "}" become one tool_start and two tool_arguments.
      events.push_back({i == 0 ? Kind::tool_start : Kind::tool_arguments, pieces[i]});
    }
  }
}

Json base_chunk(const CompletionIdentity& identity, Json choices) {
  return Json{{"choices", std::move(choices)},
              {"created", identity.created},
              {"id", identity.id},
              {"model", identity.model},
              {"system_fingerprint", kFingerprint},
              {"object", "chat.completion.chunk"}};
}

// finish_reason is null in every chunk but the one from finish_chunk_json.
Json choice(Json delta, Json finish_reason) {
  return Json::array({Json{{"finish_reason", std::move(finish_reason)}, {"index", 0}, {"delta", std::move(delta)}}});
}

}  // namespace

CompletionIdentity new_completion_identity(const std::string& model) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return {"chatcmpl-" + random_alphanumeric(32), std::chrono::duration_cast<std::chrono::seconds>(now).count(), model};
}

// The pieces are copied, so the plan need not outlive the run. control may be null, and then
// thinking cannot be cut short.
CompletionRun::CompletionRun(const AnswerPlan& plan, long long max_tokens, std::shared_ptr<CompletionControl> control)
    : tool_call_(plan.tool_call), max_tokens_(max_tokens), control_(std::move(control)) {
  queue_plan(plan, events_);
}

// One event counts as one token. The empty queue is tested before the limit, so three events with
// max_tokens 3 end as "stop" or "tool_calls", while max_tokens 2 ends as "length". A limit of 0
// yields no event, and a negative one is no limit.
std::optional<CompletionEvent> CompletionRun::next() {
  using Kind = CompletionEvent::Kind;
  // Thinking sits at the front of the queue, so popping from there removes all that is left of it.
  // The dropped pieces are not counted as produced.
  if (control_ && control_->end_thinking) {
    while (!events_.empty() && events_.front().kind == Kind::reasoning) events_.pop_front();
  }
  if (events_.empty()) {
    finish_reason_ = tool_call_ ? "tool_calls" : "stop";
    return std::nullopt;
  }
  if (max_tokens_ >= 0 && produced_ >= max_tokens_) {
    finish_reason_ = "length";
    return std::nullopt;
  }
  CompletionEvent event = std::move(events_.front());
  events_.pop_front();
  ++produced_;
  return event;
}

// call may be null except for a tool_start event, which reads the id and name from it. Later
// argument chunks carry only index 0, by which a client joins them to the call.
Json chunk_json(const CompletionIdentity& identity, const CompletionEvent& event, const ToolCallPlan* call) {
  using Kind = CompletionEvent::Kind;
  Json delta;
  switch (event.kind) {
    case Kind::reasoning: delta = {{"reasoning_content", event.text}}; break;
    case Kind::content: delta = {{"content", event.text}}; break;
    case Kind::tool_start:
      delta = {{"tool_calls", Json::array({Json{{"index", 0},
                                                {"id", call->id},
                                                {"type", "function"},
                                                {"function", Json{{"name", call->name}, {"arguments", event.text}}}}})}};
      break;
    case Kind::tool_arguments:
      delta = {{"tool_calls", Json::array({Json{{"index", 0}, {"function", Json{{"arguments", event.text}}}}})}};
      break;
  }
  return base_chunk(identity, choice(std::move(delta), nullptr));
}

// Opens the stream with the role alone; content is null because no text exists yet.
Json role_chunk_json(const CompletionIdentity& identity) {
  return base_chunk(identity, choice(Json{{"role", "assistant"}, {"content", nullptr}}, nullptr));
}

Json finish_chunk_json(const CompletionIdentity& identity, const std::string& finish_reason) {
  return base_chunk(identity, choice(Json::object(), finish_reason));
}

Json usage_json(long long prompt_tokens, long long completion_tokens) {
  return Json{{"completion_tokens", completion_tokens},
              {"prompt_tokens", prompt_tokens},
              {"total_tokens", prompt_tokens + completion_tokens},
              {"prompt_tokens_details", Json{{"cached_tokens", 0}}}};
}

// The times are computed from the counts, not measured: 10 prompt tokens give 1.5 ms, or 0.15 ms
// per token. The added 0.5 keeps the per-second divisions away from zero, and max does the same
// for the per-token ones when a count is 0.
Json timings_json(long long prompt_tokens, long long completion_tokens) {
  const double prompt_ms = 0.1 * static_cast<double>(prompt_tokens) + 0.5;
  const double predicted_ms = 1.0 * static_cast<double>(completion_tokens) + 0.5;
  return Json{{"cache_n", 0},
              {"prompt_n", prompt_tokens},
              {"prompt_ms", prompt_ms},
              {"prompt_per_token_ms", prompt_ms / static_cast<double>(std::max(1LL, prompt_tokens))},
              {"prompt_per_second", 1000.0 * static_cast<double>(prompt_tokens) / prompt_ms},
              {"predicted_n", completion_tokens},
              {"predicted_ms", predicted_ms},
              {"predicted_per_token_ms", predicted_ms / static_cast<double>(std::max(1LL, completion_tokens))},
              {"predicted_per_second", 1000.0 * static_cast<double>(completion_tokens) / predicted_ms}};
}

// choices is empty here, so clients must not expect a first choice in every chunk. The timings
// travel in this chunk when usage is requested, and in the finish chunk otherwise.
Json usage_chunk_json(const CompletionIdentity& identity, long long prompt_tokens, long long completion_tokens) {
  Json chunk = base_chunk(identity, Json::array());
  chunk["usage"] = usage_json(prompt_tokens, completion_tokens);
  chunk["timings"] = timings_json(prompt_tokens, completion_tokens);
  return chunk;
}

// Uses up the run, so it works once for each run. If max_tokens ends it inside a tool call, the
// joined arguments are incomplete JSON and finish_reason is "length".
Json whole_answer_json(const CompletionIdentity& identity, CompletionRun& run, long long prompt_tokens) {
  using Kind = CompletionEvent::Kind;
  std::string content, reasoning, arguments;
  while (auto event = run.next()) {
    if (event->kind == Kind::content) content += event->text;
    if (event->kind == Kind::reasoning) reasoning += event->text;
    if (event->kind == Kind::tool_start || event->kind == Kind::tool_arguments) arguments += event->text;
  }
  Json message = {{"role", "assistant"}, {"content", content}};
  // The key is left out when there was no thinking, whereas content is present even if empty.
  if (!reasoning.empty()) message["reasoning_content"] = reasoning;
  if (run.tool_call()) {
    const auto& call = *run.tool_call();
    message["tool_calls"] = Json::array(
        {Json{{"type", "function"}, {"function", Json{{"name", call.name}, {"arguments", arguments}}}, {"id", call.id}}});
  }
  return Json{{"choices", Json::array({Json{{"finish_reason", run.finish_reason()}, {"index", 0}, {"message", message}}})},
              {"created", identity.created},
              {"model", identity.model},
              {"system_fingerprint", kFingerprint},
              {"object", "chat.completion"},
              {"usage", usage_json(prompt_tokens, run.completion_tokens())},
              {"id", identity.id},
              {"timings", timings_json(prompt_tokens, run.completion_tokens())}};
}

}  // namespace stand_in
