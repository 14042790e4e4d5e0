// Streaming one answer of a turn and ending the turn: the request, the stream with its one
// trimmed retry, storing the answer (or what arrived before a stop or failure), the title of a
// new conversation, and the window's "done".
#include <algorithm>

#include "chat/context_error.h"
#include "chat/context_fit.h"
#include "chat/rag_context.h"
#include "chat/search_format.h"
#include "chat/service.h"
#include "chat/title.h"
#include "chat/token_estimate.h"
#include "common/json_text.h"
#include "common/log.h"
#include "common/scope_exit.h"
#include "store/store.h"

namespace quenlo::chat {
namespace {

// Shown when even the trimmed request is refused for its length.
constexpr std::string_view kRetryFailedText = "上下文过长，裁剪后仍无法生成，请尝试缩短对话或新建对话";

// The event text goes to the window on a time-out, while timeoutError goes back to the caller as
// the error.
constexpr StreamTexts kAnswerStreamTexts{
    .timeoutEvent = "生成超时，请重试",
    .timeoutError = "stream chat timeout",
    .failureContext = "stream chat",
    .retryLog = "[chat] context exceeded, trimming and retrying",
    .retryFailureContext = "stream chat (retry after context trim)",
};

// The trim before the retry. The engine counted the refused prompt itself; where its count is
// above the estimate (digits, tables and code are undercounted), the budget in estimated tokens
// shrinks by the same ratio, or the trimmed prompt would be refused again.
std::vector<llm::ChatMessage> trimToEngineCount(std::vector<llm::ChatMessage> messages, int64_t contextSize,
                                                int64_t enginePromptTokens) {
  const int64_t estimated = estimateMessagesTokens(messages);
  // For example, an estimate of 6000 against an engine count of 8000 gives 0.75, so a context of
  // 8192 is trimmed as if it were 6144. The scale never rises above 1, and an estimate of 0 leaves
  // it at 1 instead of dividing by it.
  const double scale = enginePromptTokens > estimated && estimated > 0
                           ? static_cast<double>(estimated) / static_cast<double>(enginePromptTokens)
                           : 1.0;
  const auto scaled = [scale](int64_t tokens) { return static_cast<int64_t>(static_cast<double>(tokens) * scale); };
  // The answer reserve shrinks by the same factor as the context, so the share left for the prompt
  // stays the same.
  return TrimMessagesToFit(std::move(messages), scaled(contextSize), scaled(answerReserve(contextSize)));
}

// Either of two default titles counts as untitled. finishTurn replaces only these, so any other
// title stays as it is.
bool isUntitled(std::string_view title) { return title == kNewConversationTitle || title == "新的对话"; }

}  // namespace

// Estimates what the tool definitions add to the prompt, since the message estimate does not count
// them. Each other tool costs its JSON text plus 16: two tools of 120 and 80 tokens without search
// give 136 + 96 = 232.
int64_t toolTokenMargin(const ToolOffer& offer) {
  int64_t margin = offer.search ? kToolTokenMargin : 0;
  for (const auto& tool : offer.others) margin += estimateTextTokens(Json(tool).dump()) + 16;
  return margin;
}

llm::ChatCompletionRequest Service::chatRequest(const TurnSnapshot& turn, std::vector<llm::ChatMessage> messages,
                                         const ToolOffer& offer, int64_t extraTokens) const {
  const auto& config = *turn.config;
  llm::ChatCompletionRequest request;
  request.model = turn.requestModelName();
  // Must come before `messages` is moved into the request below, or the estimate would be made
  // from a moved-from list. `extraTokens` stands for prompt parts outside the messages, such as
  // tool definitions.
  request.max_tokens = calcMaxTokens(turn, estimateMessagesTokens(messages) + extraTokens);
  request.temperature = config.temperature;
  request.top_p = config.top_p;
  request.top_k = config.top_k;
  request.repeat_penalty = config.repeat_penalty;
  if (offer.search) request.tools.push_back(searchTool());
  request.tools.insert(request.tools.end(), offer.others.begin(), offer.others.end());
  request.messages = std::move(messages);
  applyThinkingControl(turn, request);
  return request;
}

// Runs one answer from request to end of turn. After the stream, either the tool loop takes over
// or the answer is stored here, and then finishTurn sets the title and sends "done". A stopped
// turn returns success without reaching finishTurn; a failure returns the error, also without it.
Status Service::streamWithSearch(const Turn& turn, const std::string& conversationID, AssembledMessages assembled,
                                 const std::optional<search::SearchResponse>& searchAnswer, std::string_view searchMode,
                                 const std::string& userText) {
  StreamAccumulator acc(conversationID, [this, conversationID](const std::string& type, Json content) {
    emitForConv(conversationID, type, std::move(content));
  });
  // Without results searchResultsJSON stays an empty string, and the answer is stored that way.
  if (searchAnswer && !searchAnswer->Results.empty()) acc.searchResultsJSON = json_text::write(Json(searchAnswer->Results));
  acc.knowledgeSourcesJSON = knowledgeSourcesJSON(assembled.knowledgeSources);
  auto messages = std::move(assembled.messages);

  // A model without tool support gets an empty offer, whatever the search mode, and then no token
  // margin is taken either.
  ToolOffer offer;
  if (turn.snapshot.caps.tool_call_support) {
    offer.search = searchMode == "auto" || searchMode == "on";
    if (turn.snapshot.toolBox) offer.others = turn.snapshot.toolBox->definitions();
  }
  const int64_t estimate = estimateMessagesTokens(messages);
  // `messages` is copied into the request, not moved, because the tool loop below continues from
  // the same list.
  auto request = chatRequest(turn.snapshot, messages, offer, offer.any() ? toolTokenMargin(offer) : 0);

  // Runs on every return below, including stops and failures. It refers to `acc`, so it must be
  // declared after it: it is then destroyed first, while the accumulator still exists.
  ScopeExit endOfAnswer([this, &turn, &acc] {
    clearCompletionID(turn.id);
    noteStreamedReasoning(turn.snapshot, acc);
  });

  auto streamed = streamWithRetry(turn, request, acc, true, kAnswerStreamTexts);
  if (!streamed) return fail(streamed.error());
  if (*streamed == StreamEnd::stopped) return {};

  if (acc.wantsTools()) {
    auto looped = handleToolCallLoop(turn, conversationID, std::move(messages), acc, offer, kMaxToolIterations);
    if (!looped) return fail(looped.error());
    if (*looped == StreamEnd::stopped) return {};
  } else {
    // promptTokens is 0 when the engine reported no usage; there is then no count to hold against
    // the estimate.
    if (acc.promptTokens > 0) recordCalibration(acc.promptTokens, estimate);
    if (auto stored = storeAnswer(turn, acc, acc.answerText); !stored) return fail(stored.error());
  }
  finishTurn(conversationID, userText);
  return {};
}

// Makes at most two attempts into the same accumulator, the second only when the engine refused
// the prompt for its length. `request` is changed in place by the trim. Except when the client is
// missing, a stop or failure is already shown in the window and partial content saved where
// allowed, so the caller only passes the result on.
Result<StreamEnd> Service::streamWithRetry(const Turn& turn, llm::ChatCompletionRequest& request,
                                           StreamAccumulator& acc, bool forwardCompletionID,
                                           const StreamTexts& texts) {
  const auto& ctx = turn.ctx;
  const auto& client = turn.snapshot.client;
  if (!client) return fail("engine client is not initialised");
  const auto& conversationID = acc.conversationID;

  auto forward = [&](const llm::SSEChunk& chunk) {
    if (!chunk.id.empty() && !acc.completionID.empty()) setCompletionID(turn.id, acc.completionID);
    return acc.onChunk(chunk);
  };
  auto streamOnce = [&](bool withForwarding) {
    // Each attempt gets its own deadline, derived from the turn's context: the retry has the full
    // time again, and a stop of the turn ends either attempt.
    auto streamCtx = ctx.with_timeout(timings_.streamTimeout);
    auto streamed = withForwarding ? client->StreamChat(streamCtx, request, forward)
                                   : client->StreamChat(streamCtx, request, acc.callback());
    // The reason must be read before the cancel() below, which could otherwise be taken for the
    // cause of the end.
    auto reason = streamCtx.err();
    // If the turn itself has been stopped, the attempt does not count as timed out, even when the
    // deadline passed as well.
    const bool timedOut = !streamed && reason && reason->is(kDeadlineExceeded) && !ctx.done();
    streamCtx.cancel();  // releases the deadline's timer at once
    return std::pair{std::move(streamed), timedOut};
  };
  // The partial answer is stored first, so its "assistant_message" event reaches the window ahead
  // of "stopped".
  auto stopped = [&] {
    savePartialContentIfAny(turn, acc);
    emitForConv(conversationID, "stopped", nullptr);
    return StreamEnd::stopped;
  };
  // What the user saw stays, unless the answer was broken off for its size.
  auto reportFailure = [&](const Error& error, std::string_view eventText) {
    if (!error.is(kAnswerTooLong)) savePartialContentIfAny(turn, acc);
    emitForConv(conversationID, "error", std::string(eventText));
  };

  auto [streamed, timedOut] = streamOnce(forwardCompletionID);
  if (streamed) return StreamEnd::finished;
  // A stop also surfaces as a failed stream, so it is checked before the error is looked at;
  // otherwise the user's own stop would be shown as a failure.
  if (ctx.done()) return stopped();
  if (timedOut) {
    reportFailure(streamed.error(), texts.timeoutEvent);
    return fail(std::string(texts.timeoutError));
  }
  // Only a refusal for context length leads to the retry; any other error ends the attempt here.
  auto exceeded = ParseExceedContextError(&streamed.error());
  if (!exceeded) {
    reportFailure(streamed.error(), streamed.error().message());
    return wrap(streamed.error(), texts.failureContext);
  }

  // The size the engine names wins; the configured one serves when the error carries none.
  int64_t contextSize = exceeded->ContextSize > 0 ? exceeded->ContextSize : turn.snapshot.config->context_size;
  // The engine counted the refused prompt: later estimates, and this retry's answer room, follow
  // its count, so the trimmed retry does not run past the end of the context instead.
  recordCalibration(exceeded->PromptTokens, estimateMessagesTokens(request.messages));
  request.messages = trimToEngineCount(std::move(request.messages), contextSize, exceeded->PromptTokens);
  // The trim may have removed the message with the references. The stored answer must then not
  // list sources the model never received.
  if (!carriesReferences(request.messages)) acc.knowledgeSourcesJSON.clear();
  // Computed again from the trimmed messages, since the old value belonged to the longer prompt;
  // it must follow both the trim and the calibration.
  request.max_tokens = calcMaxTokens(turn.snapshot, estimateMessagesTokens(request.messages));
  log::info(texts.retryLog, {{"prompt_tokens", exceeded->PromptTokens},
                             {"context_size", contextSize},
                             {"messages_after_trim", request.messages.size()}});
  emitForConv(conversationID, "context_trimmed",
              Json{{"reason", "exceed_context_size"},
                   {"prompt_tokens", exceeded->PromptTokens},
                   {"context_size", contextSize},
                   {"messages_after", request.messages.size()}});
  // Only the stream result is used: a retry that runs out of time is reported below like any other
  // failure, with its own message.
  auto retried = streamOnce(false).first;
  if (retried) return StreamEnd::finished;
  if (ctx.done()) return stopped();
  // Only a retry refused for its length again is the context's fault; any other failure (the
  // engine ending the answer with its own error) is told as it is.
  const bool stillTooLong = ParseExceedContextError(&retried.error()).has_value();
  reportFailure(retried.error(), stillTooLong ? std::string(kRetryFailedText) : retried.error().message());
  return wrap(retried.error(), texts.retryFailureContext);
}

Result<store::Message> Service::storeAnswer(const Turn& turn, const StreamAccumulator& acc, std::string content,
                                           std::string_view failureLog) {
  store::Message message{.ConversationID = acc.conversationID,
                         .Role = "assistant",
                         .Content = std::move(content),
                         .ThinkingContent = acc.reasoningText,
                         .ThinkingDuration = acc.storedThinkingDuration(),
                         .SearchResults = acc.searchResultsJSON,
                         .KnowledgeSources = acc.knowledgeSourcesJSON,
                         .ToolSteps = toolStepsJSON(acc.toolSteps)};
  // A failed write is logged and shown in the window here, so callers need not report it again.
  if (auto created = store::CreateMessage(*db_, message, encKey_); !created) {
    log::error(failureLog, {{"convID", acc.conversationID}, log::err(created.error())});
    emitForConv(acc.conversationID, "error", fmt::format("保存回答失败: {}", created.error().message()));
    return wrap(created.error(), "save ai message");
  }
  // The replaced answer goes only after the new one is stored, so a failed write leaves the old
  // one in place.
  removeReplacedAnswer(turn, acc.conversationID);
  emitForConv(acc.conversationID, "assistant_message", Json(storeMsgToChat(message)));
  return message;
}

void Service::savePartialContentIfAny(const Turn& turn, StreamAccumulator& acc) {
  // The result is dropped on purpose: storeAnswer has reported its failure, and the turn still
  // ends as the stop or error that led here.
  if (!acc.empty()) (void)storeAnswer(turn, acc, acc.answerText, "save partial ai message on stop");
}

// Title problems are only logged, because the answer is already stored. "done" is sent last on
// every path, even when the conversation cannot be read.
void Service::finishTurn(const std::string& conversationID, const std::string& userText) {
  auto conversation = store::GetConversation(*db_, conversationID, encKey_);
  if (!conversation) {
    log::error("[chat] 无法获取会话以更新标题", {{"convID", conversationID}, log::err(conversation.error())});
  } else {
    // With empty user text no title is made, and the conversation stays untitled for a later turn
    // to name.
    if (isUntitled(conversation->Title) && !userText.empty()) {
      conversation->Title = generateConversationTitle(userText);
      if (auto updated = store::UpdateConversation(*db_, *conversation, encKey_); !updated) {
        log::error("[chat] 更新会话标题失败", {{"convID", conversationID}, log::err(updated.error())});
      }
    }
    emitForConv(conversationID, "conversation_updated", Json(toWindowConversation(*conversation)));
  }
  emitForConv(conversationID, "done", nullptr);
}

}  // namespace quenlo::chat
