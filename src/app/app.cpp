// The application object's construction, what the engine session asks of it around a model
// change, and the small helpers every group of methods uses: the held configuration, events and
// the guards.
#include "app/app.h"

#include <cstdlib>

#include "common/log.h"
#include "rag/knowledge_bases.h"
#include "search/chain.h"

namespace quenlo::app {
namespace {

// An unset variable and one set to nothing both come back as an empty string, so callers cannot
// tell them apart.
std::string environmentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? value : "";
}

}  // namespace

App::App(AppOptions options) : options_(std::move(options)) {
  // Built in the body, once every member exists, because the config and hooks callbacks capture
  // this and reach into them.
  session_ = std::make_unique<EngineSession>(EngineSessionOptions{.appDir = options_.appDir,
                                                                  .events = options_.events,
                                                                  .config = [this] { return config_.get(); },
                                                                  .hooks = modelHooks(),
                                                                  .serverTiming = options_.serverTiming,
                                                                  .timing = options_.engineTiming});
  // Before the bridge serves: what an earlier run left in the spool goes.
  if (auto prepared = uploads_.prepare(); !prepared) {
    log::error("[bridge] upload folder unusable", {log::err(prepared.error())});
  }
}

App::~App() {
  // Cancelling comes before the wait, so that background work watching this context can end
  // instead of holding up the destructor.
  appCtx_.cancel();
  (void)session_->stop();
  tasks_.wait();
}

// Each hook looks the chat service up when it runs, not when it is made: the pointer is null until
// start-up publishes it. Without a service a hook does nothing, reports success or gives a
// default.
ModelHooks App::modelHooks() {
  return {.stopAnswers = [this] { StopGeneration(); },
          .detectModel = [this](const std::string& model) -> Status {
            if (auto* chat = service()) return chat->DetectModelArchitectureForModel(model);
            return {};
          },
          .modelProps = [this](llm::ServerProps props) {
            if (auto* chat = service()) chat->SetCachedProps(std::move(props));
          },
          .capabilities = [this] {
            auto* chat = service();
            return chat ? chat->GetModelCapabilities() : llm::ModelCapabilities{.text_input = true};
          },
          .modelSwitched = [this](const std::string& model) {
            // ready_ is tested before ragEmbedder_ is touched, since start-up writes that plain
            // pointer before setting the flag. The cast gives null for any other kind of embedder,
            // which then keeps its model.
            auto embedder = ready_ ? std::dynamic_pointer_cast<rag::ClientEmbedder>(ragEmbedder_) : nullptr;
            // With embedding_model empty the embedder follows the chat model; a configured name
            // stays in force across the switch.
            if (embedder && GetConfig().embedding_model.empty()) embedder->SetModel(model);
            if (auto* chat = service()) chat->SetDetectedModelName(model);
          },
          .saveModelPath = [this](const std::string& relativePath) {
            return config_.change([&](config::Config& config) { config.model_path = relativePath; });
          }};
}

void App::emit(std::string_view name, nlohmann::ordered_json payload) {
  if (options_.events) options_.events->emit(name, payload);
}

std::string App::environment(const std::string& name) const {
  // A supplied lookup replaces the process environment entirely; an empty answer from it is not
  // looked up again.
  return options_.getenv ? options_.getenv(name) : environmentValue(name);
}

Status App::requireReady(std::string_view text) const {
  if (!ready_) return fail(std::string(text));
  return {};
}

Status App::requireModel() const {
  if (!session_->modelReady()) return fail(std::string(kNoModel));
  return {};
}

Status App::requireKnowledgeBase() const {
  // Being ready is not enough: ragVS_ stays null when the store could not open.
  if (!ready_ || !ragVS_) return fail(std::string(kNoKnowledgeBase));
  return {};
}

rag::KnowledgeBase App::knowledgeBase() const {
  if (!ready_) return {};
  // These are borrowed pointers, owned by the App, and may be null even after start-up.
  return {ragVS_.get(), ragDS_.get(), ragEmbedder_.get()};
}

}  // namespace quenlo::app
