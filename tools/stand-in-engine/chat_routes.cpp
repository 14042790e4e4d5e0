// /v1/chat/completions (streamed and whole), its control endpoint and its token count.
#include "answer_plan.h"
#include "chat_stream.h"
#include "chat_template.h"
#include "completion.h"
#include "http_support.h"
#include "routes.h"
#include "tokenizer.h"

#include <fmt/core.h>

namespace stand_in {
namespace {

// Holds what prepare_chat has gathered once all its checks have passed. The unique_ptr makes it
// move-only, so handing it to start_stream or answer_whole also hands over the lease.
struct PreparedChat {
  std::unique_ptr<ModelLease> lease;
  ChatRequest request;
  long long prompt_tokens = 0;
};

// Both numbers also go into the error body as fields, so a client can read them without parsing
// the message.
ApiError exceeds_context(long long prompt_tokens, long long n_ctx) {
  ApiError error = api_error(
      400, fmt::format("request ({} tokens) exceeds the available context size ({} tokens), try increasing it",
                       prompt_tokens, n_ctx),
      "exceed_context_size_error");
  error.body["error"]["n_prompt_tokens"] = prompt_tokens;
  error.body["error"]["n_ctx"] = n_ctx;
  return error;
}

// Looks at the whole history, not just the newest message, so an image in an earlier turn is
// refused too when the model has no vision.
std::expected<void, ApiError> check_media(const ChatRequest& request, const ModelProfile& profile) {
  for (const auto& message : request.messages) {
    if (message.images > 0 && !profile.vision) {
      return std::unexpected(server_error(
          "image input is not supported - hint: if this is unexpected, you may need to provide the mmproj"));
    }
    if (message.audios > 0 && !profile.audio) {
      return std::unexpected(server_error(
          "audio input is not supported - hint: if this is unexpected, you may need to provide the mmproj"));
    }
  }
  return {};
}

// An id is an index into the model's loras: with two adapters 0 and 1 pass and 2 fails. An entry
// that is not an object, or has no id, becomes -1 and is refused.
std::expected<void, ApiError> check_lora(const ChatRequest& request, const RunningModel& model) {
  for (const auto& adapter : request.lora) {
    const long long id = adapter.is_object() ? adapter.value("id", -1LL) : -1;
    if (id < 0 || id >= static_cast<long long>(model.loras.size())) {
      return std::unexpected(invalid_request("invalid adapter id"));
    }
  }
  return {};
}

// The lease comes before the checks because they need the profile of the running model. Each early
// return after that point destroys the lease with the local variable. Moving the lease out at the
// end leaves the ModelLease object itself where it is.
std::expected<PreparedChat, ApiError> prepare_chat(RouteContext& context, const httplib::Request& http_request) {
  auto body = parse_json_body(http_request);
  if (!body) return std::unexpected(body.error());
  auto lease = acquire_model(context.router, http_request, *body);
  if (!lease) return std::unexpected(lease.error());
  auto request = parse_chat_request(*body);
  if (!request) return std::unexpected(request.error());
  const RunningModel& model = (*lease)->model();
  if (auto media = check_media(*request, model.profile); !media) return std::unexpected(media.error());
  if (auto lora = check_lora(*request, model); !lora) return std::unexpected(lora.error());
  const long long prompt_tokens = count_tokens(render_prompt(*request, model.profile));
  // Only the prompt is measured, not the requested max_tokens. With n_ctx 4096 a prompt of 4096
  // tokens passes and one of 4097 is refused.
  if (prompt_tokens > model.profile.n_ctx) return std::unexpected(exceeds_context(prompt_tokens, model.profile.n_ctx));
  return PreparedChat{std::move(*lease), std::move(*request), prompt_tokens};
}

// Prepares everything the stream needs and returns before any chunk is written, since httplib
// calls the content provider after the handler has ended. The job is therefore shared by the two
// callbacks, which keep the lease, run and control alive until the response is gone.
void start_stream(RouteContext& context, PreparedChat chat, httplib::Response& response) {
  const RunningModel& model = chat.lease->model();
  auto job = std::make_shared<StreamJob>();
  job->faults = read_model_faults(model.definition, context.router.process_faults());
  AnswerPlan plan = plan_answer(chat.request, model.profile);
  // Both changes to the plan have to come before the CompletionRun is built, because its
  // constructor copies the pieces into its queue.
  replace_answer(plan, job->faults.answer_file);
  pad_answer(plan, job->faults.answer_bytes);
  job->identity = new_completion_identity(model.definition.id);
  // One control object is shared by the job, the run and the registry, so a change made through
  // the registry reaches CompletionRun::next in the middle of a stream.
  job->control = std::make_shared<CompletionControl>();
  job->control->reasoning_control = chat.request.reasoning_control;
  job->run = std::make_unique<CompletionRun>(plan, chat.request.max_tokens, job->control);
  job->registry = &context.completions;
  job->prompt_tokens = chat.prompt_tokens;
  job->include_usage = chat.request.include_usage;
  job->split_multibyte_writes = plan.split_multibyte_writes;
  // The slot has to be taken before the next line, which leaves chat.lease empty.
  job->slot = chat.lease->begin_task(chat.prompt_tokens);
  job->lease = std::move(chat.lease);
  // The id is registered before the first chunk goes out, so a client that has read it from the
  // stream can already use the control endpoint.
  context.completions.add(job->identity.id, job->control);

  // Tells nginx not to buffer the response, which would hold back the chunks.
  response.set_header("X-Accel-Buffering", "no");
  response.set_chunked_content_provider(
      "text/event-stream",
      [job](size_t, httplib::DataSink& sink) {
        // One call writes the whole stream. True ends the chunked body properly through done(),
        // while false makes httplib give up the connection without the closing chunk.
        const bool finished = write_completion_stream(*job, sink);
        if (finished) sink.done();
        return finished;
      },
      [job](bool) {
        // This releaser runs after success and failure alike, so its flag is ignored. It undoes
        // the add and begin_task of start_stream, and the registry must still exist at that time.
        job->registry->remove(job->identity.id);
        job->lease->end_task(job->slot);
      });
}

// Generates the answer in one go inside the handler. The run gets no control object and its id is
// not registered here, so its thinking cannot be ended early.
void answer_whole(PreparedChat chat, httplib::Response& response) {
  const RunningModel& model = chat.lease->model();
  const AnswerPlan plan = plan_answer(chat.request, model.profile);
  const int slot = chat.lease->begin_task(chat.prompt_tokens);
  CompletionRun run(plan, chat.request.max_tokens, nullptr);
  const Json answer = whole_answer_json(new_completion_identity(model.definition.id), run, chat.prompt_tokens);
  // whole_answer_json has pulled the run to its end by now, so the count covers the full answer.
  chat.lease->record_progress(slot, run.completion_tokens());
  chat.lease->end_task(slot);
  send_json(response, 200, answer);
}

void answer_completion(RouteContext& context, const httplib::Request& request, httplib::Response& response) {
  auto chat = prepare_chat(context, request);
  if (!chat) return send_error(response, chat.error());
  if (chat->request.stream) return start_stream(context, std::move(*chat), response);
  answer_whole(std::move(*chat), response);
}

// unknown_completion leaves the switch and uses the last return.
Json control_answer(ControlOutcome outcome) {
  switch (outcome) {
    case ControlOutcome::ended: return Json{{"success", true}};
    case ControlOutcome::not_enabled:
      return Json{{"success", false}, {"message", "reasoning control not enabled for this completion"}};
    case ControlOutcome::unknown_completion: break;
  }
  return Json{{"success", false}, {"message", "no active completion for this id"}};
}

// E.g. {"id": "chatcmpl-…", "action": "reasoning_end", "model": "…"}: 200 either way, with
// "success" false and the reason when the completion is not running or did not allow it.
void answer_control(RouteContext& context, const httplib::Request& request, httplib::Response& response) {
  auto body = parse_json_body(request);
  if (!body) return send_error(response, body.error());
  // The rest of the function does not use the lease, but a model that cannot be acquired is
  // reported before the id is looked at.
  auto lease = acquire_model(context.router, request, *body);
  if (!lease) return send_error(response, lease.error());
  const std::string id = body->value("id", "");
  // A missing id or unknown action is sent as an error, unlike an id that matches no completion,
  // which gets status 200.
  if (id.empty()) return send_error(response, invalid_request("missing completion id"));
  if (body->value("action", "") != "reasoning_end") return send_error(response, invalid_request("unknown control action"));
  send_json(response, 200, control_answer(context.completions.end_thinking(id)));
}

// Counts the same rendered prompt as prepare_chat, so both give the same number for the same body
// and model. Media, adapters and context size are not checked, so a prompt too long to be answered
// still gets its count.
void answer_input_tokens(RouteContext& context, const httplib::Request& request, httplib::Response& response) {
  auto body = parse_json_body(request);
  if (!body) return send_error(response, body.error());
  auto lease = acquire_model(context.router, request, *body);
  if (!lease) return send_error(response, lease.error());
  auto chat = parse_chat_request(*body);
  if (!chat) return send_error(response, chat.error());
  const long long tokens = count_tokens(render_prompt(*chat, (*lease)->model().profile));
  send_json(response, 200, Json{{"input_tokens", tokens}, {"object", "response.input_tokens"}});
}

}  // namespace

// The handlers capture context by reference, so it must outlive the server's use of these routes.
void register_chat_routes(httplib::Server& server, RouteContext& context) {
  for (const char* route : {"/v1/chat/completions", "/chat/completions"}) {
    server.Post(context.path(route), [&](const httplib::Request& request, httplib::Response& response) {
      answer_completion(context, request, response);
    });
  }
  server.Post(context.path("/v1/chat/completions/control"),
              [&](const httplib::Request& request, httplib::Response& response) {
                answer_control(context, request, response);
              });
  server.Post(context.path("/v1/chat/completions/input_tokens"),
              [&](const httplib::Request& request, httplib::Response& response) {
                answer_input_tokens(context, request, response);
              });
}

}  // namespace stand_in
