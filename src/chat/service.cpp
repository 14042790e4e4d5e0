/*
 * Holds the state that turns share and gives out copies of it. Setters replace a field under the
 * lock in withState, getters copy one out, and a turn copies all it needs in one go through
 * snapshotOf. Work that may be slow, such as sending an event or warming the prompt, starts after
 * the lock has been released. The completion id is the exception to plain setting: it is written
 * and cleared only on behalf of the turn it belongs to.
 */
#include "chat/service.h"

namespace quenlo::chat {

// listText_ dereferences deps.db, so it must not be null. encKey is moved into encKey_ first and
// the summariser reads the member; this relies on encKey_ being declared before summarizer_ in the
// class.
Service::Service(ServiceDeps deps)
    : db_(deps.db),
      encKey_(std::move(deps.encKey)),
      listText_(*deps.db),
      appDir_(std::move(deps.appDir)),
      timings_(deps.timings),
      summarizer_(deps.db, encKey_) {
  state_.client = std::move(deps.client);
  state_.searchChain = std::move(deps.searchChain);
  state_.config = std::make_shared<const config::Config>(std::move(deps.config));
  state_.modelCaps.text_input = true;
}

void Service::SetEventSink(std::shared_ptr<EventSink> sink) {
  withState([&](State& state) { state.sink = std::move(sink); });
}

void Service::emit(const std::string& type, Json content) { emitForConv("", type, std::move(content)); }

void Service::emitForConv(const std::string& conversationID, const std::string& type, Json content) {
  // The copied pointer keeps the sink alive if SetEventSink replaces it meanwhile. As emit runs
  // outside the lock, a sink may call back into the service without blocking on mutex_.
  auto sink = withState([](const State& state) { return state.sink; });
  if (!sink) return;
  sink->emit(kStreamEventName, Json(StreamEvent{type, std::move(content), conversationID}));
}

void Service::UpdateClient(std::shared_ptr<llm::Client> client) {
  withState([&](State& state) { state.client = std::move(client); });
}

void Service::UpdateSearchChain(std::shared_ptr<search::SearchChain> chain) {
  withState([&](State& state) { state.searchChain = std::move(chain); });
}

void Service::UpdateToolBox(std::shared_ptr<ToolBox> tools) {
  withState([&](State& state) { state.toolBox = std::move(tools); });
}

void Service::UpdateConfig(config::Config config) {
  // A new object each time, never an edit of the old one: running turns still read the
  // configuration they hold a pointer to.
  auto replacement = std::make_shared<const config::Config>(std::move(config));
  withState([&](State& state) { state.config = std::move(replacement); });
  // Comes after the swap, so the prompt is built from the new configuration, and outside
  // withState, whose mutex is not recursive.
  warmSystemPrompt();  // a new prompt of the user's is warmed at once; an unchanged one is warm
}

config::Config Service::GetConfig() const {
  // Only the pointer is copied under the lock; the configuration itself is copied afterwards,
  // while the temporary pointer keeps it alive.
  return *withState([](const State& state) { return state.config; });
}

std::string Service::CurrentConvID() const {
  return withState([](const State& state) { return state.currentConvID; });
}

// Takes the state instead of locking, so code already inside withState can call it; locking mutex_
// twice on one thread is undefined behaviour.
TurnSnapshot Service::snapshotOf(const State& state) {
  return {.client = state.client,
          .searchChain = state.searchChain,
          .config = state.config,
          .rag = state.rag,
          .detectedModelName = state.detectedModelName,
          .caps = state.modelCaps,
          .toolBox = state.toolBox};
}

TurnSnapshot Service::turnSnapshot() const { return withState(snapshotOf); }

void Service::SetRAG(RagState rag) {
  withState([&](State& state) { state.rag = std::move(rag); });
}

void Service::SetRAGCollection(std::string collection) {
  withState([&](State& state) { state.rag.collection = std::move(collection); });
}

void Service::SetRAGEnabled(bool enabled) {
  withState([&](State& state) { state.rag.enabled = enabled; });
}

std::string Service::GetDetectedModelName() const {
  return withState([](const State& state) { return state.detectedModelName; });
}

void Service::SetDetectedModelName(std::string name) {
  withState([&](State& state) { state.detectedModelName = std::move(name); });
}

void Service::InvalidatePromptCache() {
  withState([](State& state) { state.promptCache = {}; });
}

void Service::SetCachedProps(llm::ServerProps props) {
  withState([&](State& state) { state.cachedProps = std::move(props); });
}

llm::ModelCapabilities Service::GetModelCapabilities() const {
  return withState([](const State& state) { return state.modelCaps; });
}

void Service::SetModelCapabilities(llm::ModelCapabilities caps) {
  withState([&](State& state) { state.modelCaps = std::move(caps); });
}

std::string Service::GetThinkingSoftSwitch() const {
  auto config = withState([](const State& state) { return state.config; });
  if (config->reasoning == "on") return "think";
  if (config->reasoning == "off") return "no_think";
  // Any value other than "on" and "off" ends here, an empty one included.
  return "auto";
}

std::string Service::GetCurrentCompletionID() const {
  return withState([](const State& state) { return state.currentCompletionID; });
}

void Service::setCompletionID(uint64_t turnID, std::string id) {
  withState([&](State& state) {
    if (state.currentTurn != turnID) return;  // a replaced turn's answer is no longer the one to stop
    state.currentCompletionID = std::move(id);
    state.completionTurn = turnID;
  });
}

void Service::clearCompletionID(uint64_t turnID) {
  withState([&](State& state) {
    // Compares completionTurn, not currentTurn: if turn 5 has started but set no id yet, turn 4
    // can still clear its own. Once turn 5 has set one, turn 4 leaves it alone.
    if (state.completionTurn != turnID) return;  // a newer turn's id stays
    state.currentCompletionID.clear();
    state.completionTurn = 0;
  });
}

std::filesystem::path Service::resolveModelPath(const config::Config& config) const {
  if (config.model_path.empty()) return {};
  auto path = std::filesystem::path(config.model_path).lexically_normal();
  // With appDir_ "/opt/app", "models/../a.gguf" becomes "/opt/app/a.gguf". The work is purely on
  // the text: links are not followed and the file need not exist.
  return path.is_relative() ? (appDir_ / path).lexically_normal() : path;
}

CompressResult Service::compressHistory(const TurnSnapshot& turn, std::vector<llm::ChatMessage> messages,
                                        int64_t contextSize, const std::string& summary,
                                        const std::vector<store::Message>& leftOut,
                                        const std::string& conversationID) {
  // Client and model name come from the turn, not the state, so a switch during the turn does not
  // change which model is asked for the summary.
  SummaryTarget target{&summarizer_, turn.client, turn.requestModelName(), conversationID};
  return CompressContext(std::move(messages), contextSize, summary, leftOut, target);
}

void Service::WaitForBackgroundWork() {
  // Waits without holding mutex_, which a warm-up may need in order to finish.
  summarizer_.wait();
  warmup_.wait();
}

}  // namespace quenlo::chat
