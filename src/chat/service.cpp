#include "chat/service.h"

#include <algorithm>

namespace quenlo::chat {

Service::Service(ServiceDeps deps)
    : db_(deps.db),
      encKey_(std::move(deps.encKey)),
      appDir_(std::move(deps.appDir)),
      timings_(deps.timings),
      summarizer_(deps.db, encKey_),
      llmClient_(std::move(deps.client)),
      searchChain_(std::move(deps.searchChain)),
      config_(std::make_shared<const config::Config>(std::move(deps.config))) {
  modelCaps_.text_input = true;
}

void Service::SetEventSink(std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(sinkMu_);
  sink_ = std::move(sink);
}

void Service::emit(const std::string& type, Json content) { emitForConv("", type, std::move(content)); }

void Service::emitForConv(const std::string& conversationID, const std::string& type, Json content) {
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard lock(sinkMu_);
    sink = sink_;
  }
  if (!sink) return;
  sink->emit(kStreamEventName, Json(StreamEvent{type, std::move(content), conversationID}));
}

void Service::UpdateClient(std::shared_ptr<llm::Client> client) {
  std::lock_guard lock(mutex_);
  llmClient_ = std::move(client);
}

void Service::UpdateSearchChain(std::shared_ptr<search::SearchChain> chain) {
  std::lock_guard lock(mutex_);
  searchChain_ = std::move(chain);
}

void Service::UpdateConfig(config::Config config) {
  auto snapshot = std::make_shared<const config::Config>(std::move(config));
  std::lock_guard lock(mutex_);
  config_ = std::move(snapshot);
}

config::Config Service::GetConfig() const { return *getConfigSnapshot(); }

std::shared_ptr<const config::Config> Service::getConfigSnapshot() const {
  std::lock_guard lock(mutex_);
  return config_;
}

std::shared_ptr<llm::Client> Service::getClientSnapshot() const {
  std::lock_guard lock(mutex_);
  return llmClient_;
}

std::shared_ptr<search::SearchChain> Service::getSearchChainSnapshot() const {
  std::lock_guard lock(mutex_);
  return searchChain_;
}

std::string Service::CurrentConvID() const {
  std::lock_guard lock(mutex_);
  return currentConvID_;
}

void Service::SetRAG(RagState state) {
  std::unique_lock lock(ragMu_);
  rag_ = std::move(state);
}

void Service::SetRAGCollection(std::string collection) {
  std::unique_lock lock(ragMu_);
  rag_.collection = std::move(collection);
}

void Service::SetRAGEnabled(bool enabled) {
  std::unique_lock lock(ragMu_);
  rag_.enabled = enabled;
}

RagState Service::getRAGSnapshot() const {
  std::shared_lock lock(ragMu_);
  return rag_;
}

std::string Service::GetDetectedModelName() const {
  std::shared_lock lock(detectedModelMu_);
  return detectedModelName_;
}

void Service::SetDetectedModelName(std::string name) {
  {
    std::unique_lock lock(detectedModelMu_);
    detectedModelName_ = std::move(name);
  }
  InvalidatePromptCache();
}

void Service::InvalidatePromptCache() { setPromptCache({}); }

Service::PromptCache Service::getPromptCache() const {
  std::shared_lock lock(promptMu_);
  return promptCache_;
}

void Service::setPromptCache(PromptCache cache) {
  std::unique_lock lock(promptMu_);
  promptCache_ = std::move(cache);
}

void Service::SetCachedProps(llm::ServerProps props) {
  std::unique_lock lock(cachedPropsMu_);
  cachedProps_ = std::move(props);
}

std::optional<llm::ServerProps> Service::takeCachedProps() {
  {
    std::shared_lock lock(cachedPropsMu_);
    if (!cachedProps_) return std::nullopt;
  }
  std::unique_lock lock(cachedPropsMu_);
  return std::exchange(cachedProps_, std::nullopt);
}

llm::ModelCapabilities Service::GetModelCapabilities() const {
  std::shared_lock lock(modelCapsMu_);
  return modelCaps_;
}

void Service::SetModelCapabilities(llm::ModelCapabilities caps) {
  std::unique_lock lock(modelCapsMu_);
  modelCaps_ = std::move(caps);
}

std::string Service::GetThinkingSoftSwitch() const {
  auto config = getConfigSnapshot();
  if (config->reasoning == "on") return "think";
  if (config->reasoning == "off") return "no_think";
  return "auto";
}

std::string Service::GetCurrentCompletionID() const {
  std::shared_lock lock(completionIDMu_);
  return currentCompletionID_;
}

void Service::setCurrentCompletionID(std::string id) {
  std::unique_lock lock(completionIDMu_);
  currentCompletionID_ = std::move(id);
}

std::string Service::modelNameForRequest() const {
  auto name = GetDetectedModelName();
  return name.empty() ? "default" : name;
}

std::filesystem::path Service::resolveModelPath(const config::Config& config) const {
  if (config.model_path.empty()) return {};
  auto path = std::filesystem::path(config.model_path).lexically_normal();
  return path.is_relative() ? (appDir_ / path).lexically_normal() : path;
}

CompressResult Service::compressHistory(std::vector<llm::ChatMessage> messages, int64_t contextSize,
                                        const std::string& summary, const std::vector<store::Message>& leftOut,
                                        const std::string& conversationID) {
  SummaryTarget target{&summarizer_, getClientSnapshot(), modelNameForRequest(), conversationID};
  return CompressContext(std::move(messages), contextSize, summary, leftOut, target);
}

void Service::WaitForBackgroundWork() { summarizer_.wait(); }

}  // namespace quenlo::chat
