// The message list of one request: the system prompt, knowledge-base references, as much of
// the history as the context holds (newest first), a summary of what fell out, and search
// results gathered before the answer shown as if the model had searched itself.
#include <algorithm>
#include <chrono>

#include "chat/attachments.h"
#include "chat/context_fit.h"
#include "chat/history.h"
#include "chat/rag_context.h"
#include "chat/search_text.h"
#include "chat/service.h"
#include "chat/token_estimate.h"
#include "common/log.h"
#include "common/json_text.h"
#include "models/auxiliary_models.h"
#include "rag/embedder.h"
#include "rag/knowledge_bases_rerank.h"
#include "rag/stale_documents.h"
#include "rag/vector_store.h"
#include "store/store.h"

namespace quenlo::chat {
namespace {

// Used when the configured count is below 1 or the configured score is 0 or less, so a score of 0
// cannot be set to mean "no minimum".
constexpr int64_t kDefaultRagTopK = 3;
constexpr double kDefaultRagMinScore = 0.3;
constexpr int64_t kSystemOverheadWithReferences = 20;
constexpr int64_t kSystemOverhead = 10;
// Set on both the call and its result, which is what ties the two messages together.
constexpr std::string_view kPreSearchCallID = "search_pre";

int64_t newAttachmentTokens(const NewTurn& turn) {
  int64_t tokens = 0;
  for (const auto& attachment : turn.attachments) tokens += EstimateAttachmentTokensWithData(attachment.Type, attachment.Data);
  return tokens;
}

// The tool round that carries results searched before the answer.
void appendPreSearchRound(std::vector<llm::ChatMessage>& messages, const std::string& text,
                          const std::string& searchResults) {
  // The call has to precede its result. The assistant message has no text of its own, and the
  // question is quoted as a JSON string so that quotes or line breaks in it do not break the
  // arguments.
  auto call = llm::NewTextMessage("assistant", "");
  call.tool_calls.push_back({.index = 0,
                             .id = std::string(kPreSearchCallID),
                             .type = "function",
                             .function = {"search", fmt::format("{{\"query\":{}}}", json_text::quote(text))}});
  messages.push_back(std::move(call));
  // The instruction follows the language of the question, not that of the results.
  auto result = llm::NewTextMessage("tool", searchResults + std::string(searchResultInstruction(detectLanguage(text))));
  result.tool_call_id = kPreSearchCallID;
  messages.push_back(std::move(result));
}

// Places the message behind the opening run of system messages: system, user becomes system, new
// message, user. If there are only system messages, it goes to the end.
void insertAfterLeadingSystem(std::vector<llm::ChatMessage>& messages, llm::ChatMessage message) {
  auto position = std::ranges::find_if(messages, [](const auto& m) { return m.role != "system"; });
  messages.insert(position, std::move(message));
}

}  // namespace

// Asks the engine's tokenizer for the count when a client and a detected model name are there, and
// waits for it up to the tokenize deadline. A failed call is no error to the caller: the
// calibrated estimate takes its place. Empty text costs no request.
int64_t Service::countTokens(const TurnSnapshot& turn, const std::string& text) const {
  if (text.empty()) return 0;
  if (turn.client && !turn.detectedModelName.empty()) {
    auto ctx = Context::background().with_timeout(timings_.tokenizeDeadline);
    auto tokens = turn.client->Tokenize(ctx, text);
    ctx.cancel();  // releases the deadline's timer at once
    if (tokens) return static_cast<int64_t>(tokens->size());
  }
  return calibrate(estimateTextTokens(text));
}

// Corrects the estimate of the whole message by the difference between the counted and the
// estimated text. With 120 for the message, 100 estimated for its text and 130 counted, the result
// is 120 + 30 = 150. The floor of 1 keeps a correction from making it zero or negative.
int64_t Service::newMessageTokens(const TurnSnapshot& turn, const store::Message& message) const {
  const int64_t text = countTokens(turn, message.Content) - estimateTextTokens(message.Content);
  return std::max<int64_t>(estimateMessageTokens(&message) + text, 1);
}

// Copies the calibration out of the shared state and applies it outside withState.
int64_t Service::calibrate(int64_t estimate) const {
  return withState([](const State& state) { return state.calibration; }).apply(estimate);
}

// Replaces the previous pair, so later estimates follow the latest request alone. 1200 actual
// against 1000 estimated tokens logs a ratio of 1.2; the floor of 1 there avoids a division by
// zero.
void Service::recordCalibration(int64_t promptTokens, int64_t estimatedTokens) {
  withState([&](State& state) { state.calibration = {promptTokens, estimatedTokens}; });
  log::debug("[chat] token estimation calibration",
             {{"actual", promptTokens},
              {"estimated", estimatedTokens},
              {"ratio", static_cast<double>(promptTokens) / static_cast<double>(std::max<int64_t>(estimatedTokens, 1))}});
}

// A summary that cannot be read counts as none, so the request is still built.
std::string Service::summaryOf(const std::string& conversationID) {
  if (conversationID.empty()) return {};
  auto summary = store::GetConversationSummary(*db_, conversationID, encKey_);
  return summary ? std::move(*summary) : std::string();
}

// Embeds the question, searches the collection with both vector and text, and reranks the hits if
// a reranker is configured. Each failure it checks for returns no sources, so the answer goes on
// without references. Embedding and reranking share one deadline: what the first uses up is
// missing for the second.
std::vector<KnowledgeSource> Service::retrieveKnowledge(const TurnSnapshot& turn, const std::string& text) {
  const auto& rag = turn.rag;
  const auto& config = *turn.config;
  if (!rag.enabled || !rag.vectorStore || !rag.embedder || rag.collection.empty() || text.empty()) return {};
  auto ctx = Context::background().with_timeout(timings_.ragTimeout);

  // Read before the query is embedded: the stale documents are those of the model that embeds it.
  const auto staleDocuments = rag.staleDocuments ? rag.staleDocuments->Of(rag.collection, rag.embedder->ModelName())
                                                 : std::make_shared<const rag::DocumentIDs>();
  std::vector<std::string> query{text};
  auto vectors = rag.embedder->Embed(ctx, query);
  // The order of the checks matters: front() may be called only once the result is known to hold a
  // vector.
  if (!vectors || vectors->empty() || vectors->front().empty()) {
    log::warn("[rag] query embedding failed, answering without references",
              {{"error", vectors ? std::string("empty vector") : vectors.error().message()}});
    return {};
  }
  auto hits = rag.vectorStore->HybridSearch(rag.collection, vectors->front(), text,
                                            static_cast<int>(config.rag_top_k < 1 ? kDefaultRagTopK : config.rag_top_k),
                                            config.rag_min_score <= 0 ? kDefaultRagMinScore : config.rag_min_score,
                                            *staleDocuments);
  if (!hits || hits->empty()) {
    // Finding nothing is a normal outcome and is not logged; only a failed search is.
    if (!hits) log::warn("[rag] knowledge-base search failed", {log::err(hits.error())});
    return {};
  }
  if (!config.reranker_model_path.empty() && turn.client) {
    *hits = rag::RerankHits(ctx, *turn.client, models::RerankerModelID(config.reranker_model_path), text, std::move(*hits),
                            config.rerank_top_n);
  }
  return knowledgeSourcesOf(rag.collection, *hits);
}

// Builds the list within a token budget: fixed parts first, then history from the newest message
// back. `stored` is expected to end with the message being answered, whose text and attachments
// come from `newTurn`. If the fixed parts and that message already exceed the budget,
// reducedMessages takes over.
Result<AssembledMessages> Service::buildLLMMessages(const TurnSnapshot& turn, const std::string& conversationID,
                                                    const std::vector<store::Message>& stored, const NewTurn& newTurn,
                                                    std::string_view searchMode, const std::string& searchResults) {
  const auto& config = *turn.config;
  const auto& caps = turn.caps;
  // Checked first, so an attachment the model cannot read fails before time goes into the
  // knowledge search.
  if (auto supported = checkAttachmentsSupported(newTurn.attachments, caps); !supported) return fail(supported.error());
  auto systemText = systemPromptForRequest(turn, searchMode);
  auto knowledge = retrieveKnowledge(turn, newTurn.text);
  const auto references = buildRAGContext(knowledge);

  // The references and the new message are the parts that decide whether the first question of a
  // conversation fits: they are counted by the engine where it can, the rest estimated.
  const int64_t systemTokens =
      calibrate(estimateTextTokens(systemText)) +
      (references.empty() ? kSystemOverhead : countTokens(turn, references) + kSystemOverheadWithReferences);
  const int64_t contextSize = config.context_size < 1 ? kDefaultContextSize : config.context_size;
  // The prompt may not use the whole context, as the answer is written into it too. With a context
  // of 8192 and a reserve of 2048, 6144 tokens are left.
  const int64_t budget = contextSize - answerReserve(contextSize);

  // Attachments sent now are added separately from the stored message's own count.
  const int64_t lastTokens = stored.empty() ? 0 : newMessageTokens(turn, stored.back()) + newAttachmentTokens(newTurn);
  if (budget < systemTokens + lastTokens) {
    return reducedMessages(turn, conversationID, stored, newTurn, systemText, contextSize, budget);
  }

  // Newest first, until a message no longer fits.
  std::vector<llm::ChatMessage> history;
  int64_t used = systemTokens;
  size_t firstTaken = stored.size();
  // Stops at the first message that does not fit instead of trying older, smaller ones, so the
  // history has no gaps. With a budget of 1000, 200 for the system part and messages of 300, 400
  // and 200 from the newest back, the sum runs 500, 900, 1100: two messages are taken. The check
  // above has made sure that the last one fits.
  for (size_t i = stored.size(); i-- > 0;) {
    const bool isLast = i + 1 == stored.size();
    used += isLast ? lastTokens : std::max<int64_t>(estimateMessageTokens(&stored[i]), 1);
    if (used > budget) break;
    history.push_back(toRequestMessage(stored[i], isLast, newTurn, caps));
    firstTaken = i;
  }
  // Collected newest first; cleanHistory and the engine need the order of the conversation.
  std::ranges::reverse(history);

  std::vector<llm::ChatMessage> messages{llm::NewTextMessage("system", systemText)};
  for (auto& message : cleanHistory(std::move(history))) messages.push_back(std::move(message));

  // firstTaken is the index of the oldest message taken, so with 10 stored and a value of 6,
  // messages 0 to 5 are passed on as left out. Without a conversation ID they are dropped with no
  // summary.
  if (firstTaken > 0 && !conversationID.empty()) {
    std::vector<store::Message> leftOut(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(firstTaken));
    auto compressed =
        compressHistory(turn, std::move(messages), contextSize, summaryOf(conversationID), leftOut, conversationID);
    messages = std::move(compressed.messages);
    log::info("[buildLLMMessages] 上下文已压缩", {{"trimmed_count", compressed.trimmedCount},
                                                  {"summary_inserted", compressed.summaryInserted},
                                                  {"convID", conversationID}});
  }
  // Inserted only after the compression, which therefore does not touch the references; their
  // tokens are already in systemTokens.
  if (!references.empty()) insertAfterLeadingSystem(messages, llm::NewTextMessage("system", references));
  // Goes last, so the search round follows the question it belongs to.
  if (!searchResults.empty()) appendPreSearchRound(messages, newTurn.text, searchResults);
  return AssembledMessages{std::move(messages), false, std::move(knowledge)};
}

// The way out when even the newest message does not fit beside the system text and references. It
// starts from those two messages without the references and lets compressHistory work from the
// stored conversation. The result carries no knowledge sources, since the model was not given any,
// and its flag is true where buildLLMMessages sets false.
Result<AssembledMessages> Service::reducedMessages(const TurnSnapshot& turn, const std::string& conversationID,
                                                   const std::vector<store::Message>& stored, const NewTurn& newTurn,
                                                   const std::string& systemText, int64_t contextSize, int64_t budget) {
  std::vector<llm::ChatMessage> minimal{llm::NewTextMessage("system", systemText)};
  if (!stored.empty()) {
    const auto& last = stored.back();
    // A message with media but no text gets a standing request to describe the image, so the model
    // has something to answer.
    std::string text = newTurn.text.empty() && hasStoredMedia(last) ? std::string(kDescribeImageText) : newTurn.text;
    minimal.push_back(newTurn.attachments.empty() ? llm::NewTextMessage(last.Role, std::move(text))
                                                  : buildMessageFromAttachments(last.Role, text, newTurn.attachments));
  }
  // `minimal` is passed as a copy because it is still needed as the fallback below.
  auto compressed = compressHistory(turn, minimal, contextSize, summaryOf(conversationID), stored, conversationID);
  auto messages = std::move(compressed.messages);
  // Compression may add text, so its result is measured again; if it is over the budget, the
  // system text and the new message go out alone.
  if (estimateMessagesTokens(messages) > budget) {
    log::warn("[buildLLMMessages] 降级路径压缩后仍超限，fallback 到最小消息", {{"effective_max", budget}});
    messages = std::move(minimal);
  }
  log::info("[buildLLMMessages] 降级路径上下文已压缩", {{"trimmed_count", compressed.trimmedCount},
                                                          {"summary_inserted", compressed.summaryInserted},
                                                          {"convID", conversationID}});
  return AssembledMessages{std::move(messages), true};
}

}  // namespace quenlo::chat
