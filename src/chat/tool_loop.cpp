// The tool loop: when the model answers with tool calls, the searches run in parallel and the
// tool box's calls one after the other (each may wait for the user's leave), each call and its
// result are stored and handed back to the model, and the model is asked again — at most three
// times — before its final answer is stored. A call of the search when it was not offered goes
// to the tool box, which refuses a tool it does not know.
#include <future>

#include "chat/context_fit.h"
#include "chat/search_format.h"
#include "chat/search_text.h"
#include "chat/service.h"
#include "chat/token_estimate.h"
#include "common/json_text.h"
#include "common/log.h"
#include "search/chain.h"
#include "store/store.h"

namespace quenlo::chat {
namespace {

// Share of the context at which history is compressed before asking again: a context of 8192
// tokens gives a limit of 6553.
constexpr int64_t kPreventiveTrimPercent = 80;
constexpr int kSearchResultCount = 10;
constexpr std::string_view kIterationLimitNotice = "\n\n[工具调用已达最大轮次限制，部分搜索结果可能未完全处理]";

constexpr StreamTexts kToolStreamTexts{
    .timeoutEvent = "工具调用生成超时",
    .timeoutError = "tool call stream timeout",
    .failureContext = "stream chat after search",
    .retryLog = "[chat] tool call context exceeded, trimming and retrying",
    .retryFailureContext = "tool call stream (retry after context trim)",
};

// nullopt means the arguments cannot be used and the model is told so; a missing "query" is not
// such a case.
std::optional<std::string> decodeQuery(const std::string& arguments) {
  try {
    auto decoded = nlohmann::json::parse(arguments);
    if (!decoded.is_object()) return std::nullopt;
    auto query = decoded.find("query");
    if (query == decoded.end()) return std::string();  // searched as an empty query
    if (!query->is_string()) return std::nullopt;
    return query->get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// The outcome of one call: the text handed back to the model, the hits shown (a search), and
// the images a tool returned for a model that takes images.
struct ToolCallResult {
  llm::ToolCall call;
  std::string toolContent;
  std::string searchJSON;
  std::vector<ToolImage> images;
};

// Returns nullopt when no search chain is configured, which runSearchCall treats like a search
// without hits, so the turn goes on.
std::optional<search::SearchResponse> Service::doSearch(const Context& ctx, const TurnSnapshot& turn,
                                                       const std::string& query) {
  const auto& chain = turn.searchChain;
  if (!chain) {
    log::warn("[chat] searchChain is nil, cannot search", {{"query_len", query.size()}});
    return std::nullopt;
  }
  return chain->SearchWithCategory(ctx, query, isCodeRelated(query) ? "code" : "general", kSearchResultCount);
}

// Runs on a thread of its own for each call, so events of parallel searches can interleave. It
// touches neither the accumulator nor the messages; the outcome travels back in the result.
ToolCallResult Service::runSearchCall(const Turn& turn, const llm::ToolCall& call, int64_t contextSize,
                                     const StreamAccumulator::EmitFn& emit) {
  ToolCallResult result{.call = call};
  auto query = decodeQuery(call.function.arguments);
  if (!query) {
    // The failure goes back as the tool's answer, quoting the arguments received, so the model can
    // repeat the call in the right form.
    result.toolContent = fmt::format(
        "Error: invalid arguments format. Expected JSON with \"query\" field. Got: {}. Please correct your "
        "arguments and try again.",
        call.function.arguments);
    return result;
  }
  emit("tool_call_start", Json{{"tool", call.function.name}, {"query", *query}});
  auto answer = doSearch(turn.ctx, turn.snapshot, *query);
  if (!answer || answer->Results.empty()) {
    result.toolContent = kNoSearchResultsText;
    return result;
  }
  Json hits(answer->Results);
  emit("search_result", hits);
  result.searchJSON = json_text::write(hits);
  // The query, not the hits, sets the language of the formatting and of the instruction.
  auto language = detectLanguage(*query);
  result.toolContent = limitSearchText(
      formatSearchResultsWithLang(answer->Results, language) + std::string(searchResultInstruction(language)),
      contextSize);
  return result;
}

ToolCallResult Service::runToolBoxCall(const Turn& turn, const std::string& conversationID, const llm::ToolCall& call,
                                      StreamAccumulator& acc) {
  const auto report = [this, &conversationID](const ToolStep& step) { emitForConv(conversationID, "tool_step", toJSON(step)); };
  ToolStep step;
  if (const auto& tools = turn.snapshot.toolBox) {
    step = tools->run(turn.ctx, {.conversationID = conversationID,
                                 .callID = call.id,
                                 .name = call.function.name,
                                 .arguments = call.function.arguments,
                                 .report = report});
  } else {
    step = {.id = call.id, .tool = call.function.name, .arguments = call.function.arguments, .state = "error",
            .result = fmt::format("Error: there is no tool named \"{}\".", call.function.name)};
    report(step);
  }
  acc.toolSteps.push_back(step);
  ToolCallResult result{.call = call, .toolContent = step.result};
  if (turn.snapshot.caps.image_input) result.images = step.images;
  return result;
}

Result<StreamEnd> Service::handleToolCallLoop(const Turn& turn, const std::string& conversationID,
                                              std::vector<llm::ChatMessage> messages, StreamAccumulator& acc,
                                              const ToolOffer& offer, int maxIterations) {
  const auto& config = *turn.snapshot.config;
  const int64_t contextSize = config.context_size < 1 ? kDefaultContextSize : config.context_size;
  StreamAccumulator::EmitFn emit = [this, &conversationID](const std::string& type, Json content) {
    emitForConv(conversationID, type, std::move(content));
  };

  int iteration = 1;
  for (; iteration <= maxIterations && acc.wantsTools(); ++iteration) {
    const bool last = iteration == maxIterations;
    std::vector<std::future<ToolCallResult>> searches;
    std::vector<llm::ToolCall> others;
    for (const auto& call : acc.toolCalls()) {
      if (call.function.name != "search" || !offer.search) {
        others.push_back(call);
        continue;
      }
      emit("search_start", call.function.arguments);
      searches.push_back(std::async(std::launch::async, [&, call] {
        auto result = runSearchCall(turn, call, contextSize, emit);
        // The window shows the search as running until a "search_result": a call that found
        // nothing, or could not search, ends with an empty list, as a search before the answer does.
        if (result.searchJSON.empty()) emit("search_result", Json::array());
        return result;
      }));
    }
    // The tool box's calls run while the searches do; pairs are stored searches first, each
    // kind in the model's order.
    std::vector<ToolCallResult> otherResults;
    for (const auto& call : others) {
      if (turn.ctx.done()) break;
      otherResults.push_back(runToolBoxCall(turn, conversationID, call, acc));
    }
    for (auto& search : searches) storeToolRound(search.get(), acc, messages);
    for (const auto& result : otherResults) storeToolRound(result, acc, messages);
    if (turn.ctx.done()) {  // stopped while a tool ran or waited for the user
      savePartialContentIfAny(turn, acc);
      emit("stopped", nullptr);
      return StreamEnd::stopped;
    }

    if (int64_t estimate = estimateMessagesTokens(messages) + kToolTokenMargin;
        estimate > contextSize * kPreventiveTrimPercent / 100) {
      auto compressed =
          compressHistory(turn.snapshot, std::move(messages), contextSize, summaryOf(conversationID), {}, conversationID);
      messages = std::move(compressed.messages);
      log::info("[chat] tool call preventive trim",
                {{"estimated", estimate}, {"context_size", contextSize}, {"messages_after", messages.size()}});
      emit("context_trimmed", Json{{"reason", "tool_call_preventive_trim"},
                                   {"estimated", estimate},
                                   {"context_size", contextSize},
                                   {"messages_after", messages.size()}});
    }

    auto request = chatRequest(turn.snapshot, messages, last ? ToolOffer{} : offer, toolTokenMargin(offer));
    acc.resetForNextCall();
    auto streamed = streamWithRetry(turn, request, acc, false, kToolStreamTexts);
    if (!streamed) return fail(streamed.error());
    if (*streamed == StreamEnd::stopped) return StreamEnd::stopped;
  }

  std::string content = acc.answerText;
  if (acc.finishReason == "tool_calls" && iteration > maxIterations) content += kIterationLimitNotice;
  if (auto stored = storeAnswer(turn, acc, std::move(content)); !stored) return fail(stored.error());
  return StreamEnd::finished;
}

void Service::storeToolRound(const ToolCallResult& result, StreamAccumulator& acc,
                             std::vector<llm::ChatMessage>& messages) {
  auto call = llm::NewTextMessage("assistant", "");
  call.tool_calls.push_back(result.call);
  store::Message storedCall{.ConversationID = acc.conversationID,
                            .Role = "assistant",
                            .ThinkingContent = acc.savedThinking,
                            .ThinkingDuration = clampDuration(acc.savedThinkingDuration),
                            .ToolCalls = json_text::write(Json(call.tool_calls))};
  if (auto created = store::CreateMessage(*db_, storedCall, encKey_); !created) {
    log::error("save assistant tool call message", {{"convID", acc.conversationID}, log::err(created.error())});
  }
  messages.push_back(std::move(call));
  if (!result.searchJSON.empty()) acc.searchResultsJSON = result.searchJSON;

  store::Message storedResult{.ConversationID = acc.conversationID,
                              .Role = "tool",
                              .Content = result.toolContent,
                              .ToolCallID = result.call.id};
  if (auto created = store::CreateMessage(*db_, storedResult, encKey_); !created) {
    log::error("save tool result message", {{"convID", acc.conversationID}, log::err(created.error())});
  }
  auto toolMessage = llm::NewTextMessage("tool", result.toolContent);
  toolMessage.tool_call_id = result.call.id;
  messages.push_back(std::move(toolMessage));
  // A tool's result is text to the engine; its images reach the model as the next message's
  // parts, the way the user's own images do. They are shown with the step, not stored again.
  if (!result.images.empty()) {
    std::vector<llm::ContentPart> parts{{.type = "text", .text = fmt::format("[{} 返回的图片]", result.call.function.name)}};
    for (const auto& image : result.images) {
      parts.push_back({.type = "image_url", .image_url = llm::ImageURL{fmt::format("data:{};base64,{}", image.mimeType, image.data)}});
    }
    messages.push_back({.role = "user", .content = std::move(parts)});
  }
}

}  // namespace quenlo::chat
