// The application object's construction and the small helpers every group of methods uses:
// the held configuration, the client, the current model, events and the guards.
#include "app/app.h"

#include <cstdlib>

#include "common/log.h"
#include "rag/knowledge_bases.h"
#include "search/chain.h"

namespace quenlo::app {
namespace {

std::string environmentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? value : "";
}

}  // namespace

App::App(AppOptions options) : options_(std::move(options)), appDir_(options_.appDir) {}

App::~App() {
  appCtx_.cancel();
  tasks_.wait();
}

std::shared_ptr<const config::Config> App::getConfig() const {
  std::shared_lock lock(configMu_);
  return config_;
}

void App::setConfig(config::Config config) {
  auto held = std::make_shared<const config::Config>(std::move(config));
  std::unique_lock lock(configMu_);
  config_ = std::move(held);
}

std::shared_ptr<llm::Client> App::client() const {
  std::lock_guard lock(clientMu_);
  return client_;
}

std::string App::currentModel() const {
  std::shared_lock lock(currentModelMu_);
  return currentModelName_;
}

void App::setCurrentModel(std::string name) {
  {
    std::unique_lock lock(currentModelMu_);
    currentModelName_ = name;
  }
  if (auto engine = client()) engine->SetCurrentModel(std::move(name));
}

void App::emit(std::string_view name, nlohmann::ordered_json payload) {
  if (options_.events) options_.events->emit(name, payload);
}

void App::emitStatus(const llm::ServerStatus& status) { emit("server:status", nlohmann::ordered_json(status)); }

void App::emitSwitchProgress(nlohmann::ordered_json progress) { emit("server:switchProgress", std::move(progress)); }

std::string App::environment(const std::string& name) const {
  return options_.getenv ? options_.getenv(name) : environmentValue(name);
}

Status App::requireReady(std::string_view text) const {
  if (!ready_) return fail(std::string(text));
  return {};
}

Status App::requireModel() const {
  if (!serverReady_) return fail(std::string(kNoModel));
  return {};
}

Status App::requireClient() const {
  if (!client()) return fail(std::string(kNoClient));
  return {};
}

Status App::requireKnowledgeBase() const {
  if (!ready_ || !ragVS_) return fail(std::string(kNoKnowledgeBase));
  return {};
}

rag::KnowledgeBase App::knowledgeBase() const { return {ragVS_.get(), ragDS_.get(), ragEmbedder_.get()}; }

void App::waitForBackgroundTasks() { tasks_.wait(); }

}  // namespace quenlo::app
