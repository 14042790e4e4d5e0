// The chat engine: one object, created at start-up, that serves the conversation operations of
// the window and turns the user's messages into streamed, stored answers.
//
// Threads: every public call may come from any task. Everything that changes while the service
// runs lives in one State behind one mutex, read and written through withState(). The lock is
// held only for short work in memory, never across engine I/O, a store call or an event. A
// chat turn copies what it works with (client, search chain, configuration, knowledge base,
// model name and capabilities) into a TurnSnapshot when it starts and reads only that
// afterwards, so a settings change or model switch during a turn applies from the next turn
// on and no turn mixes old and new. What must move during a turn (its registration, the
// completion id the stop-thinking button reads, the token calibration) stays in the State.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat/event_sink.h"
#include "chat/history.h"
#include "chat/knowledge_sources.h"
#include "chat/stream_accumulator.h"
#include "chat/prompt_warmup.h"
#include "chat/summarizer.h"
#include "chat/token_estimate.h"
#include "chat/tool_box.h"
#include "chat/window_forms.h"
#include "common/context.h"
#include "common/error.h"
#include "config/config.h"
#include "llm/client.h"
#include "llm/router_types.h"
#include "secrets/secrets.h"
#include "search/types.h"
#include "store/database.h"
#include "store/kept_read.h"

namespace quenlo::search {
class SearchChain;
}
namespace quenlo::rag {
class VectorStore;
class DocumentStore;
class Embedder;
class StaleDocuments;
}  // namespace quenlo::rag

namespace quenlo::chat {

// The knowledge-base objects the engine retrieves references with.
struct RagState {
  std::shared_ptr<rag::VectorStore> vectorStore;  // absent when the knowledge base failed to open
  std::shared_ptr<rag::DocumentStore> docStore;
  std::shared_ptr<rag::Embedder> embedder;
  // Documents another model embedded, searched by keyword only; absent: every vector compared.
  std::shared_ptr<rag::StaleDocuments> staleDocuments;
  std::string collection;
  bool enabled = false;
};

struct ToolCallResult;

// How a failed stream is reported: the tool loop words its failures differently.
struct StreamTexts {
  std::string_view timeoutEvent;
  std::string_view timeoutError;
  std::string_view failureContext;
  std::string_view retryLog;
  std::string_view retryFailureContext;
};
enum class StreamEnd { finished, stopped };

// Waits of a chat turn; tests change them.
struct ChatTimings {
  std::chrono::milliseconds streamTimeout{std::chrono::seconds(300)};  // one streamed request
  std::chrono::milliseconds ragTimeout{std::chrono::seconds(5)};       // query embedding and rerank
  // The engine's tokenizer answers on its own HTTP thread, without waiting for a slot: about a
  // millisecond for a reference block on the engine's own machine. An engine that takes longer
  // (a distant one) leaves the estimate.
  std::chrono::milliseconds tokenizeDeadline{20};
};

// The message list of one request, whether only the question itself fitted beside the system
// prompt (the window is told the context was trimmed), and the knowledge-base references it
// carries, in their [n] order.
struct AssembledMessages {
  std::vector<llm::ChatMessage> messages;
  bool reduced = false;
  std::vector<KnowledgeSource> knowledgeSources;
};

// What one chat turn works with, copied from the service when the turn starts. Client, search
// chain and configuration are replaced as whole objects, so the copied pointers stay valid.
struct TurnSnapshot {
  std::shared_ptr<llm::Client> client;
  std::shared_ptr<search::SearchChain> searchChain;
  std::shared_ptr<const config::Config> config;
  RagState rag;
  std::string detectedModelName;  // empty before detection or a switch names one
  llm::ModelCapabilities caps;
  std::shared_ptr<ToolBox> toolBox;  // tools beside the search; absent: none

  // The `model` of every request of the turn: the detected name, or "default".
  std::string requestModelName() const { return detectedModelName.empty() ? "default" : detectedModelName; }
};

// The tools one request offers: the web search, and those of the tool box, fixed for the turn.
struct ToolOffer {
  bool search = false;
  std::vector<llm::ToolDefinition> others;
  bool any() const { return search || !others.empty(); }
};

// Room for the offered tools' definitions in the prompt.
int64_t toolTokenMargin(const ToolOffer& offer);

// Iterations of the search tool loop in one turn.
inline constexpr int kMaxToolIterations = 3;
// Added to the prompt estimate of a request that offers the search tool.
inline constexpr int64_t kToolTokenMargin = 250;

struct ServiceDeps {
  std::shared_ptr<llm::Client> client;
  std::shared_ptr<search::SearchChain> searchChain;
  store::Database* db = nullptr;  // outlives the service
  config::Config config;
  secrets::Key encKey;
  std::filesystem::path appDir;
  ChatTimings timings;
};

class Service {
 public:
  explicit Service(ServiceDeps deps);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Events: nothing is sent until a sink is set.
  void SetEventSink(std::shared_ptr<EventSink> sink);

  // These take effect from the next turn on; a running turn keeps what it started with.
  void UpdateClient(std::shared_ptr<llm::Client> client);
  void UpdateSearchChain(std::shared_ptr<search::SearchChain> chain);
  void UpdateToolBox(std::shared_ptr<ToolBox> tools);
  void UpdateConfig(config::Config config);
  config::Config GetConfig() const;
  std::string CurrentConvID() const;

  void SetRAG(RagState state);
  void SetRAGCollection(std::string collection);
  void SetRAGEnabled(bool enabled);

  std::string GetDetectedModelName() const;
  // The system prompt names the model; its cache is keyed by the name, so a new name rebuilds it.
  void SetDetectedModelName(std::string name);
  void InvalidatePromptCache();

  void SetCachedProps(llm::ServerProps props);
  llm::ModelCapabilities GetModelCapabilities() const;
  void SetModelCapabilities(llm::ModelCapabilities caps);
  // "think", "no_think" or "auto" from the configured reasoning switch.
  std::string GetThinkingSoftSwitch() const;

  std::string GetCurrentCompletionID() const;

  // Conversation operations (the window's methods of the same names).
  Result<std::vector<Conversation>> GetConversations();
  // The same list as the page's JSON text, written again only after a database write.
  Result<std::shared_ptr<const std::string>> ConversationListText();
  Result<Conversation> CreateConversation();
  Status RenameConversation(const std::string& id, const std::string& title);
  Status DeleteConversation(const std::string& id);
  // Tool steps of the search loop are left out.
  Result<std::vector<Message>> GetMessages(const std::string& conversationID);
  // A user message takes every following answer step with it, up to the next user message.
  Status DeleteMessage(const std::string& messageID);
  Result<std::vector<Message>> SearchMessages(const std::string& query);
  std::vector<AbnormalConversation> CleanupAbnormalConversations();

  // One chat turn: stores the question, searches first when the model cannot search by
  // itself, streams the answer to the window and stores it. Returns when the turn has ended;
  // a stop is not an error. A newer send or regeneration stops this one, and so does
  // cancelling `ctx`.
  Status SendMessage(const Context& ctx, const SendMessageParams& params);
  // Answers `messageID` again (a question, or the question before an answer): a new answer is
  // streamed, and the answers after the message go once it is stored. Stopped like a send.
  Status RegenerateMessage(const Context& ctx, const std::string& messageID, const std::string& searchMode);
  // Stops the running answer; what has arrived is kept.
  void StopGeneration();

  // What a turn starting now would work with. Public for tests, which hand it to the helpers
  // below as a turn does.
  TurnSnapshot turnSnapshot() const;

  // The request messages for answering the last of `stored`. Public for tests.
  Result<AssembledMessages> buildLLMMessages(const TurnSnapshot& turn, const std::string& conversationID,
                                             const std::vector<store::Message>& stored, const NewTurn& newTurn,
                                             std::string_view searchMode, const std::string& searchResults);
  // A web search of up to 10 hits in the "code" or "general" category; nothing without a chain.
  static std::optional<search::SearchResponse> doSearch(const Context& ctx, const TurnSnapshot& turn,
                                                        const std::string& query);

  // Model capability detection, after the engine has loaded a model.
  Status DetectModelArchitectureForModel(const std::string& modelName);
  Status DetectModelArchitecture();

  // Export as "md"/"markdown", "json", "txt"/"plain"/"plaintext" or "csv" (any letter case).
  Result<std::string> ExportConversation(const std::string& conversationID, const std::string& format);

  // The system text of a request: the cached combined prompt (rebuilt on a new day, a changed
  // custom prompt or mode, or another model) followed by the time, search and citation lines.
  std::string systemPromptForRequest(const TurnSnapshot& turn, std::string_view searchMode);
  // The built-in prompt with the user's own, rebuilt when the model, the prompt or the day changes.
  std::string basePromptFor(const TurnSnapshot& turn);
  // What a warm prompt cache depends on: the model that answers and the prompt it starts with.
  std::string warmupKey(const TurnSnapshot& turn);
  // Has the engine process the system prompt a turn starting now would send (in the background).
  void warmSystemPrompt();
  Status sendWarmup(const Context& ctx, const TurnSnapshot& turn);
  // Turns reasoning control on for a model that reasons, with the configured budget.
  static void applyThinkingControl(const TurnSnapshot& turn, llm::ChatCompletionRequest& request);

  // max_tokens for a prompt of this estimate under the configured context size: the context less
  // the prompt as the engine may count it (the calibrated estimate, and the quarter an estimate
  // may fall short by), so an answer ends at its room and not at the end of the engine's
  // context, where the engine breaks it off with an error.
  int64_t calcMaxTokens(const TurnSnapshot& turn, int64_t estimatedPromptTokens) const;

  // CompressContext with this service's summariser and the turn's client and model: history
  // that fell out (`leftOut`) is summarised in the background for the next request.
  CompressResult compressHistory(const TurnSnapshot& turn, std::vector<llm::ChatMessage> messages,
                                 int64_t contextSize, const std::string& summary,
                                 const std::vector<store::Message>& leftOut, const std::string& conversationID);

  // Waits for background summaries (shut-down and tests).
  void WaitForBackgroundWork();

 protected:
  // The answer a regeneration replaces: the steps after the regenerated message, up to the
  // next question. They stay stored until the new answer is, so a regeneration that fails or
  // is stopped before its first word leaves the question answered as before.
  struct ReplacedAnswer {
    std::vector<store::Message> steps;  // oldest first, tool steps included
    bool removed = false;
  };
  // The registration of the running send: a new one stops the old (telling its conversation),
  // and an ending one clears only its own registration. The snapshot is taken under the same
  // lock as the registration.
  struct Turn {
    uint64_t id = 0;
    Context ctx;
    TurnSnapshot snapshot;
    ReplacedAnswer* replaced = nullptr;  // a regeneration's, owned by its call
  };
  Turn beginTurn(const Context& parent, std::optional<std::string> conversationID);
  void setTurnConversation(uint64_t turnID, const std::string& conversationID);
  void endTurn(uint64_t turnID);

  Status streamWithSearch(const Turn& turn, const std::string& conversationID, AssembledMessages assembled,
                          const std::optional<search::SearchResponse>& searchAnswer, std::string_view searchMode,
                          const std::string& userText);
  Result<StreamEnd> handleToolCallLoop(const Turn& turn, const std::string& conversationID,
                                       std::vector<llm::ChatMessage> messages, StreamAccumulator& acc,
                                       const ToolOffer& offer, int maxIterations);
  // A call of a tool-box tool (or of a tool the model made up), its step shown and kept for the answer.
  ToolCallResult runToolBoxCall(const Turn& turn, const std::string& conversationID, const llm::ToolCall& call,
                                StreamAccumulator& acc);
  static ToolCallResult runSearchCall(const Turn& turn, const llm::ToolCall& call, int64_t contextSize,
                                      const StreamAccumulator::EmitFn& emit);
  // Stores one call with its result and adds both to the request messages.
  void storeToolRound(const ToolCallResult& result, StreamAccumulator& acc, std::vector<llm::ChatMessage>& messages);
  // Streams into `acc`, retrying once, trimmed, when the engine reports an exceeded context.
  // Failures are reported to the window before they are returned; a stop saves what arrived.
  Result<StreamEnd> streamWithRetry(const Turn& turn, llm::ChatCompletionRequest& request, StreamAccumulator& acc,
                                    bool forwardCompletionID, const StreamTexts& texts);
  llm::ChatCompletionRequest chatRequest(const TurnSnapshot& turn, std::vector<llm::ChatMessage> messages,
                                         const ToolOffer& offer, int64_t extraTokens) const;
  void savePartialContentIfAny(const Turn& turn, StreamAccumulator& acc);
  // Stores the accumulated answer with `content`, removes the answer it replaces and shows it.
  // A failure is logged as `failureLog` and shown as an "error" event: the user must not
  // believe it was kept.
  Result<store::Message> storeAnswer(const Turn& turn, const StreamAccumulator& acc, std::string content,
                                     std::string_view failureLog = "save ai message");
  void removeReplacedAnswer(const Turn& turn, const std::string& conversationID);
  void showKeptAnswer(const std::string& conversationID, const ReplacedAnswer& replaced);
  // Names a new conversation after its first question and tells the window the turn ended.
  void finishTurn(const std::string& conversationID, const std::string& userText);

  int64_t calibrate(int64_t estimate) const;
  // `text` as the loaded model's tokenizer counts it when the engine answers at once, else the
  // calibrated estimate.
  int64_t countTokens(const TurnSnapshot& turn, const std::string& text) const;
  // The new message: its text counted as above, its media and attachments estimated.
  int64_t newMessageTokens(const TurnSnapshot& turn, const store::Message& message) const;
  void recordCalibration(int64_t promptTokens, int64_t estimatedTokens);
  // A model detection took for one without reasoning streamed reasoning in this turn: from now
  // on it is a reasoning model, and the window is sent its new capabilities.
  void noteStreamedReasoning(const TurnSnapshot& turn, const StreamAccumulator& acc);
  std::string summaryOf(const std::string& conversationID);
  // The knowledge-base chunks for `text`; none when retrieval is off or finds nothing.
  std::vector<KnowledgeSource> retrieveKnowledge(const TurnSnapshot& turn, const std::string& text);
  Result<AssembledMessages> reducedMessages(const TurnSnapshot& turn, const std::string& conversationID,
                                            const std::vector<store::Message>& stored, const NewTurn& newTurn,
                                            const std::string& systemText, int64_t contextSize, int64_t budget);

  void emit(const std::string& type, Json content);
  void emitForConv(const std::string& conversationID, const std::string& type, Json content);

  // The running answer's completion id, tied to its turn: only the current turn sets it, and a
  // turn clears only its own.
  void setCompletionID(uint64_t turnID, std::string id);
  void clearCompletionID(uint64_t turnID);
  std::filesystem::path resolveModelPath(const config::Config& config) const;

  store::Database* const db_;
  const secrets::Key encKey_;
  secrets::FieldMemo titles_;  // the conversation list's titles, read once
  store::KeptRead<std::shared_ptr<const std::string>> listText_;  // GetConversations as JSON text
  const std::filesystem::path appDir_;
  const ChatTimings timings_;
  Summarizer summarizer_;

 private:
  // Keyed by the model too: a turn that began before a switch may store its prompt after it.
  struct PromptCache {
    std::string text;
    std::string date;
    std::string customPrompt;
    std::string mode;
    std::string model;
  };
  struct State {
    std::shared_ptr<llm::Client> client;
    std::shared_ptr<search::SearchChain> searchChain;
    std::shared_ptr<const config::Config> config;
    std::shared_ptr<ToolBox> toolBox;
    std::shared_ptr<EventSink> sink;
    RagState rag;
    llm::ModelCapabilities modelCaps;
    std::string detectedModelName;
    std::optional<llm::ServerProps> cachedProps;  // taken by the next detection
    PromptCache promptCache;
    TokenCalibration calibration;
    std::string currentCompletionID;
    uint64_t completionTurn = 0;  // the turn currentCompletionID belongs to
    // The running turn.
    std::function<void()> currentCancel;
    std::string currentConvID;
    uint64_t currentTurn = 0;  // 0: none
    uint64_t lastTurn = 0;
  };

  // Runs `access` on the state under the lock and gives back what it returns, by value: no
  // reference into the state may escape the lock.
  template <class F>
  auto withState(F&& access) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(access)(std::as_const(state_));
  }
  template <class F>
  auto withState(F&& access) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(access)(state_);
  }
  static TurnSnapshot snapshotOf(const State& state);

  mutable std::mutex mutex_;
  State state_;  // guarded by mutex_
  // Last: its warm-ups use the state above, so it stops before that goes.
  PromptWarmup warmup_;
};

}  // namespace quenlo::chat
